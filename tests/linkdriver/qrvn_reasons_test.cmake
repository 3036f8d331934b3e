# The telephony host shows why the link driver could not bring a provider up: the driver's
# reason, handed to the host through the reason sink the qrvn program exports, is printed
# under the provider's error line. Runs the real qrvn with the real provider and link driver.
# Called with -DQRVN=<qrvn> -DPROVIDER=<qrvntapi.tsp> -DWORK=<scratch folder>.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/root)
set(ENV{QRVN_ROOT} ${WORK}/root)
set(ENV{QRVN_TIME_SCALE} 100)

function(run expected_status)
  execute_process(COMMAND ${QRVN} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err INPUT_FILE /dev/null)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "qrvn ${ARGN}: status ${status}, expected ${expected_status}\n${out}${err}")
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

run(0 provider add ${PROVIDER})
run(0 reg add "HKLM\\SOFTWARE\\Tervolin\\VN2448\\PBX00000001" /v COMPORTNO /t REG_DWORD /d 5 /f)
file(WRITE ${WORK}/plain-file "not a port\n")
foreach(case "${WORK}/does-not-exist|no such device" "${WORK}/plain-file|not a serial device")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 device)
  list(GET case 1 reason)
  run(0 reg add "HKLM\\SOFTWARE\\Qrvn\\Ports" /v COM5 /t REG_SZ /d ${device} /f)
  run(1 lines)
  set(error_line "qrvn: provider 1 (${PROVIDER}) failed: TSPI_providerInit failed: 0x80000048 [LINEERR_OPERATIONFAILED]\n")
  set(reason_line "  COM5 (${device}): ${reason}\n")
  # The driver's reason comes right under the error line (the provider may add its own
  # reasons after it), and only there.
  string(FIND "${err}" "${error_line}${reason_line}" at)
  string(REPLACE "${device}): ${reason}" "" rest "${err}")
  string(FIND "${rest}" "${device}" again)
  if(at EQUAL -1 OR NOT again EQUAL -1)
    message(FATAL_ERROR "qrvn lines said:\n${err}\nexpected, once:\n${error_line}${reason_line}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
