# VORN_SANITIZE=address builds everything with ASan and UBSan, VORN_SANITIZE=thread with TSan.
# Both leave out -Wmaybe-uninitialized: with the sanitizers' instrumentation g++ 12 loses track of
# values that are set before use (inside std::regex, std::function, std::optional and Beast's
# parser) and reports them all; the normal build keeps the warning.
if(VORN_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
    add_link_options(-fsanitize=address,undefined)
elseif(VORN_SANITIZE STREQUAL "thread")
    # -Wno-tsan: Asio's handler completion uses std::atomic_thread_fence, which g++ warns about
    # under TSan; the handoff it guards is also ordered by the scheduler's mutex.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan
                        -Wno-maybe-uninitialized)
    add_link_options(-fsanitize=thread)
elseif(NOT VORN_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VORN_SANITIZE must be empty, 'address' or 'thread'")
endif()
