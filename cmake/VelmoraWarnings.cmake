# SPDX-License-Identifier: MIT
# Warning flags every target of the project compiles with. VELMORA_WERROR
# turns warnings into errors: CI and the presets build that way, so that the
# tree stays warning-free on the compilers it is tested with, while a user's
# build with a newer compiler is not broken by a warning that compiler adds.
function(velmora_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VELMORA_WERROR}>:-Werror>)
endfunction()
