// Compiled into each of the program's modules: the build of the program (its version and the
// digest of its sources) that the module was built with, which the program checks before it
// calls into the module.
extern "C" __attribute__((visibility("default"))) const char* pelmoran_module_version() {
  return PELMORAN_MODULE_VERSION;
}
