# Tests that drive the CoreGraphics stand-in (its controls, its record or the
# event log it writes) only build where the stand-in is: not on Apple, where
# the injector posts into the real event services. They go into test programs
# of their own, labelled cg_standin; every other test builds everywhere.

set(ZORVIK_CG_STANDIN_MARKERS
    "core_graphics_control\\.hpp|cg_test_support\\.hpp|platform/core_graphics\\.hpp|ZORVIK_CG_EVENT_LOG")

# Splits the test sources in `sources_var` into those that use the stand-in
# (`standin_var`), the other tests (`portable_var`) and shared helper sources,
# the files not named *_test.cpp (`helpers_var`).
function(zorvik_split_standin_tests sources_var standin_var portable_var helpers_var)
  set(standin)
  set(portable)
  set(helpers)
  foreach(source IN LISTS ${sources_var})
    if(NOT source MATCHES "_test\\.cpp$")
      list(APPEND helpers ${source})
      continue()
    endif()
    file(READ ${source} text)
    if(text MATCHES "${ZORVIK_CG_STANDIN_MARKERS}")
      list(APPEND standin ${source})
    else()
      list(APPEND portable ${source})
    endif()
  endforeach()
  set(${standin_var} ${standin} PARENT_SCOPE)
  set(${portable_var} ${portable} PARENT_SCOPE)
  set(${helpers_var} ${helpers} PARENT_SCOPE)
endfunction()
