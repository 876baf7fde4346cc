# velucast_add_avx_variant(TARGET SOURCE DEFINITION): the one way a library gets a faster form
# of a hot loop for processors with AVX. SOURCE holds the AVX form, built from the same code as
# the base form and compiled with -mavx; DEFINITION tells the code (and the tests) that it is
# there, and the code picks it at run time with __builtin_cpu_supports("avx"). The choice is
# made at run time rather than through ifuncs, which a thread-sanitized build cannot load. The
# answers are the same either way: every operation is the same IEEE arithmetic, and
# -ffp-contract=off keeps multiplies and adds apart.
#
# velucast_add_avx_variant(TARGET SOURCE DEFINITION FMA) compiles SOURCE for AVX2 with fused
# multiply-adds instead, for code that asks for them by name (the compiler still fuses nothing
# on its own), and the code checks for "avx2" and "fma".
include_guard(GLOBAL)

function(velucast_add_avx_variant target source definition)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND
     CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(options "-mavx")
    if("FMA" IN_LIST ARGN)
      set(options "-mavx2;-mfma")
    endif()
    target_sources(${target} PRIVATE ${source})
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${options}")
    target_compile_definitions(${target} PUBLIC ${definition})
  endif()
endfunction()
