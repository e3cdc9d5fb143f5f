// Linked into the tests on real views: the endpoint's block is compiled by the helper that this
// build made, which a test program does not find beside itself as the installed program does.
#include "shell/block_compile.hpp"
#include "shell/endpoint_block.hpp"

namespace {

[[maybe_unused]] const bool kChosen = [] {
  pelmoran::tray::use_block_compiler(PELMORAN_BLOCK_COMPILE, pelmoran::tray::kBlockCompileTimeout);
  return true;
}();

}  // namespace
