# Compiler settings shared by every target of ours. Third-party headers are
# found as system headers, so -Werror applies to our code only.

# alert_monitor_target_defaults(<target>): warnings as errors for our own code.
function(alert_monitor_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports a mismatched operator delete for coroutine frames that
    # Asio allocates with its own frame allocator, depending on inlining; the
    # pairing is correct. Keep the warning visible but not fatal.
    target_compile_options(${target} PRIVATE -Wno-error=mismatched-new-delete)
    # With sanitizers GCC's flow analysis reports "may be used uninitialized"
    # on moved-from variants inside coroutine frames that are always set;
    # GCC's manual warns that -fsanitize builds give such false positives.
    if(ALERT_MONITOR_SANITIZE)
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
    endif()
  endif()
endfunction()

# Sanitizers are chosen by the preset through ALERT_MONITOR_SANITIZE
# ("address,undefined" for the asan preset).
set(ALERT_MONITOR_SANITIZE "" CACHE STRING "Sanitizers to build with (e.g. address,undefined)")
if(ALERT_MONITOR_SANITIZE)
  add_compile_options(-fsanitize=${ALERT_MONITOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ALERT_MONITOR_SANITIZE})
endif()
