// A drawing whose working planes cannot be obtained, tested for real in a
// child process with a lowered address-space limit. The child is exec'd at
// once after the fork: the thread runtime of this process is not fork-safe.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

TEST(FailedPlaneRequest, ReleasesTheReferenceKeepsTheMapAndWritesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        execl(KV_FAILED_PLANES_CHILD, KV_FAILED_PLANES_CHILD, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the child cannot run in this build";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see the child's message above)";
}

}  // namespace
