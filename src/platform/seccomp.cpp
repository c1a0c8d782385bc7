#include "platform/detail/seccomp.hpp"

#if defined(__linux__)

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace velto::platform {

namespace {

// The ioctl system call by architecture, for the native one and the compatibility modes the
// kernel may run a program in: a filter keyed on the native number alone would let a 32-bit
// program through.
struct IoctlCall {
  std::uint32_t arch;
  std::uint32_t nr;
};

#if defined(__x86_64__)
constexpr IoctlCall ioctl_calls[] = {
    {AUDIT_ARCH_X86_64, 16},
    {AUDIT_ARCH_X86_64, 0x40000000U | 514U},  // x32
    {AUDIT_ARCH_I386, 54},
};
#elif defined(__aarch64__)
constexpr IoctlCall ioctl_calls[] = {
    {AUDIT_ARCH_AARCH64, 29},
    {AUDIT_ARCH_ARM, 54},
};
#elif defined(__i386__)
constexpr IoctlCall ioctl_calls[] = {{AUDIT_ARCH_I386, 54}};
#else
#define VELTO_NO_IOCTL_TABLE 1
#endif

constexpr std::uint32_t arch_offset = offsetof(seccomp_data, arch);
constexpr std::uint32_t nr_offset = offsetof(seccomp_data, nr);
// The request is an unsigned int to the kernel: its low 32 bits decide, whatever the rest holds.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t request_offset = offsetof(seccomp_data, args) + sizeof(std::uint64_t);
#else
constexpr std::uint32_t request_offset =
    offsetof(seccomp_data, args) + sizeof(std::uint64_t) + sizeof(std::uint32_t);
#endif

}  // namespace

int refuse_terminal_injection() noexcept {
#if defined(VELTO_NO_IOCTL_TABLE)
  return 0;
#else
  // One block per architecture; a block that does not match goes on to the next, and after
  // the last everything is allowed.
  //   0 load arch       1 not this arch: next block
  //   2 load nr         3 not ioctl: next block
  //   4 load request    5 not TIOCSTI: next block
  //   6 refuse with EPERM
  constexpr std::size_t calls = sizeof ioctl_calls / sizeof ioctl_calls[0];
  constexpr std::size_t block = 7;
  sock_filter program[calls * block + 1];
  std::size_t at = 0;
  for (const IoctlCall& call : ioctl_calls) {
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_offset);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.arch, 0, 5);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_offset);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.nr, 0, 3);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, request_offset);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 0, 1);
    program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  }
  program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const sock_fprog filter{static_cast<unsigned short>(at), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) return errno;
  return 0;
#endif
}

}  // namespace velto::platform

#else

namespace velto::platform {
int refuse_terminal_injection() noexcept { return 0; }
}  // namespace velto::platform

#endif
