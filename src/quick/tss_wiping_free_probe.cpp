// Stand-ins for TPM libraries whose frees cannot all be wiped, loaded by the wiping free's test.
#include <cstdlib>

extern "C" {

#ifdef PELMORAN_PROBE_REALLOC
// Hands its old block back unwiped.
void* pelmoran_probe_grow(void* block, std::size_t size) { return std::realloc(block, size); }
#else
// Frees nothing through an import that can be pointed.
int pelmoran_probe_answer() { return 42; }
#endif
}
