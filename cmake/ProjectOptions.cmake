# Compiler settings shared by every target of ours. Third-party headers are
# found as system headers, so warnings (and -Werror) apply to our code only.

# Warnings are errors in the developer and CI presets (asan, debug, fuzz), so
# that a change never lands with a warning. Release and packaging builds keep
# them as warnings: a newer compiler's new warning must not break a user's
# build of a released source.
option(ALERT_MONITOR_WERROR "Treat compiler warnings as errors" OFF)

# alert_monitor_target_defaults(<target>): the warning set for our own code.
function(alert_monitor_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ALERT_MONITOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sanitizers are chosen by the preset through ALERT_MONITOR_SANITIZE
# ("address,undefined" for the asan preset).
set(ALERT_MONITOR_SANITIZE "" CACHE STRING "Sanitizers to build with (e.g. address,undefined)")
if(ALERT_MONITOR_SANITIZE)
  add_compile_options(-fsanitize=${ALERT_MONITOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ALERT_MONITOR_SANITIZE})
endif()
