// The test files the ThreadSanitizer build leaves out because each of their tests runs on one
// thread stay that way: in the Release build a thread started by a test of one of them fails
// that test, so the list in CMakeLists.txt cannot keep a file that has grown threads.
#ifdef TARVENIX_ONE_THREAD_FILES

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The file of the running test, as CMakeLists.txt names it: below tests/, without ".cpp".
bool runs_a_one_thread_file() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test || !test->file()) return false;
    std::string_view file = test->file();
    auto below = file.rfind("/tests/");
    if (below == std::string_view::npos || !file.ends_with(".cpp")) return false;
    file = file.substr(below + 7, file.size() - below - 7 - 4);
    std::string_view listed = TARVENIX_ONE_THREAD_FILES;
    for (size_t at = 0; at <= listed.size();) {
        size_t end = std::min(listed.find(',', at), listed.size());
        if (listed.substr(at, end - at) == file) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

// Every thread of the test program starts here, std::thread's too.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (runs_a_one_thread_file()) {
        ADD_FAILURE() << "this test starts a thread: take its file out of not_under_thread in CMakeLists.txt";
    }
    return real(thread, attr, start, arg);
}

#endif
