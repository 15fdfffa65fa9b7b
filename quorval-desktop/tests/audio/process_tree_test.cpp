#include "audio/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace quorval::audio {
namespace {

using namespace std::chrono_literals;

std::uint32_t u32(pid_t pid) {
  return static_cast<std::uint32_t>(pid);
}

// A grandchild of this test: a child shell that starts `sleep` and writes its pid to a file.
class Grandchild {
 public:
  explicit Grandchild(const std::string& pid_file) {
    child_ = ::fork();
    if (child_ == 0) {
      ::setpgid(0, 0);
      const std::string script = "sleep 30 & echo $! > " + pid_file + "; wait";
      ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(pid_file);
      if (in >> grandchild_) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Grandchild() {
    if (child_ <= 0) return;
    ::kill(-child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  pid_t child() const { return child_; }
  pid_t grandchild() const { return grandchild_; }

 private:
  pid_t child_ = -1;
  pid_t grandchild_ = 0;
};

TEST(ProcessTree, FollowsParentLinksDownFromTheRootOnly) {
  char dir[] = "/tmp/quorval-tree-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pid_file = std::string(dir) + "/pid";
  {
    Grandchild tree(pid_file);
    ASSERT_GT(tree.child(), 0);
    ASSERT_GT(tree.grandchild(), 0);
    const auto self = u32(::getpid());
    const auto child = u32(tree.child());
    const auto grandchild = u32(tree.grandchild());
    EXPECT_EQ(parent_of(grandchild), child);

    struct Case {
      std::uint32_t pid;
      std::uint32_t root;
      bool inside;
    };
    for (const Case& c : {Case{self, self, true}, Case{child, self, true}, Case{grandchild, self, true},
                          Case{grandchild, child, true}, Case{self, child, false},
                          Case{child, grandchild, false}, Case{u32(::getppid()), self, false},
                          Case{grandchild, 0, false}, Case{0, self, false}, Case{0xFFFFFFFFu, self, false}}) {
      EXPECT_EQ(in_process_tree(c.pid, c.root), c.inside) << c.pid << " under " << c.root;
    }
    EXPECT_TRUE(process_exists(grandchild));
  }
  ::unlink(pid_file.c_str());
  ::rmdir(dir);

  for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_FALSE(process_exists(pid)) << pid;
  EXPECT_FALSE(parent_of(0).has_value());
}

TEST(ProcessTree, ReadsACommandNameWithSpacesAndParentheses) {
  // The name is the program's own, set here to the awkward form for the duration of the check.
  char old_name[17] = {};
  ASSERT_EQ(::pthread_getname_np(::pthread_self(), old_name, sizeof old_name), 0);
  ASSERT_EQ(::pthread_setname_np(::pthread_self(), "a) b (c"), 0);
  const auto parent = parent_of(u32(::getpid()));
  ::pthread_setname_np(::pthread_self(), old_name);
  EXPECT_EQ(parent, u32(::getppid()));
}

}  // namespace
}  // namespace quorval::audio
