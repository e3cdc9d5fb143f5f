// Compiled into each of the program's modules: the build of the program (its version and the
// digest of its sources) that the module was built with, which the program checks before it
// calls into the module.
//
// Also in a section of its own, which the program reads from the file before it loads the module:
// loading runs the static constructors of the module and of every library it brings, and those
// of another build's WebKit start threads that outlive any unloading.
extern "C" {
__attribute__((section(".pelmoran_build"), used)) const char pelmoran_module_build[] =
    PELMORAN_MODULE_VERSION;

__attribute__((visibility("default"))) const char* pelmoran_module_version() {
  return pelmoran_module_build;
}
}
