# Writes a fuzz target's seeds with one process and loads them with another (context ids differ between the
# two, as between CI's seed run and its fuzz run), then fails unless every seed reached its parser.
#   cmake -DTARGET=<fuzz executable> -DDIR=<scratch directory> [-DKEEP_CONTEXT_IDS=ON] -P CheckSeeds.cmake
# With KEEP_CONTEXT_IDS the target leaves the context ids of its inputs as they are, which shows the check
# failing on the seeds of a target whose loaders compare ids.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "KESTROVA_FUZZ_SEEDS_DIR=${DIR}" "${TARGET}"
                RESULT_VARIABLE written)
if(NOT written EQUAL 0)
  message(FATAL_ERROR "${TARGET} did not write its seeds (exit status ${written})")
endif()
set(check_env "KESTROVA_FUZZ_CHECK_SEEDS=${DIR}")
if(KEEP_CONTEXT_IDS)
  list(APPEND check_env "KESTROVA_FUZZ_KEEP_CONTEXT_IDS=1")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${check_env} "${TARGET}" RESULT_VARIABLE checked)
file(REMOVE_RECURSE "${DIR}")
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "seeds of ${TARGET} do not all reach their parser (exit status ${checked})")
endif()
