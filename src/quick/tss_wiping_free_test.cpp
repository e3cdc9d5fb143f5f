#include "quick/tss_wiping_free.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace pelmoran::tpm {
namespace {

// A TPM library that frees around the wiping free, or whose frees are not found where the
// context's are, keeps the connection closed; once it is gone, connections open again.
TEST(WipingFree, RefusesATpmLibraryItCannotWipe) {
  ASSERT_TRUE(wipe_tss_frees()) << "the linked esys's frees";
  for (const char* probe : {PELMORAN_PROBE_REALLOC_PATH, PELMORAN_PROBE_ESYS_PATH}) {
    void* handle = ::dlopen(probe, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_FALSE(wipe_tss_frees()) << probe;
    ASSERT_EQ(::dlclose(handle), 0);
    EXPECT_TRUE(wipe_tss_frees()) << probe << " unloaded";
  }
}

}  // namespace
}  // namespace pelmoran::tpm
