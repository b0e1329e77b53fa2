# Warnings are errors in our own code; call this on every target we write.
function(vireo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
