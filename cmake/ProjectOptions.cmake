# Compiler settings shared by every target of ours. Third-party headers are
# found as system headers, so -Werror applies to our code only.

# alert_monitor_target_defaults(<target>): warnings as errors for our own code.
function(alert_monitor_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Sanitizers are chosen by the preset through ALERT_MONITOR_SANITIZE
# ("address,undefined" for the asan preset).
set(ALERT_MONITOR_SANITIZE "" CACHE STRING "Sanitizers to build with (e.g. address,undefined)")
if(ALERT_MONITOR_SANITIZE)
  add_compile_options(-fsanitize=${ALERT_MONITOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ALERT_MONITOR_SANITIZE})
endif()
