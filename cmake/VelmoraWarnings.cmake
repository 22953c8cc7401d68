# Warning flags every target of the project compiles with.
function(velmora_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
