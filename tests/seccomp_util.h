// Seccomp filters for tests that need a system call to fail, or to be seen,
// in the calling process: the filter applies to the calling thread and to
// the threads and processes it starts afterwards. Not available under
// qemu-user, which refuses to install filters: the functions then return
// false / -1 and the test skips.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace seccomptest {

// A condition on one argument of the call.
struct ArgCheck {
    enum Kind { Equals, Zero, NonZero };
    int index;       // 0..5
    Kind kind;
    uint32_t value;  // Equals: the argument's low 32 bits
};

// Calls of number nr whose arguments meet every check.
struct Rule {
    long nr;
    std::vector<ArgCheck> checks;
};

namespace detail {

// Offset of the low (or high) 32 bits of argument i; the machines are
// little-endian.
inline uint32_t arg_offset(int i, bool high)
{
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) +
                                 sizeof(uint64_t) * static_cast<size_t>(i) + (high ? 4 : 0));
}

// One rule as a block of instructions that returns action when the rule
// matches and otherwise falls through to the instruction after the block.
inline std::vector<sock_filter> rule_block(const Rule &rule, uint32_t action)
{
    // Each jump names which of its branches leaves the block.
    struct Insn {
        sock_filter f;
        bool true_leaves;
        bool false_leaves;
    };
    std::vector<Insn> b;
    auto load = [&](uint32_t offset) {
        b.push_back({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), false, false});
    };
    auto jeq = [&](uint32_t k, bool true_leaves, bool false_leaves) {
        b.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0), true_leaves, false_leaves});
    };
    load(static_cast<uint32_t>(offsetof(struct seccomp_data, nr)));
    jeq(static_cast<uint32_t>(rule.nr), false, true);
    for (const ArgCheck &c : rule.checks) {
        switch (c.kind) {
        case ArgCheck::Equals:
            load(arg_offset(c.index, false));
            jeq(c.value, false, true);
            break;
        case ArgCheck::Zero:
            load(arg_offset(c.index, false));
            jeq(0, false, true);
            load(arg_offset(c.index, true));
            jeq(0, false, true);
            break;
        case ArgCheck::NonZero:
            // Low word not zero: go on past the high word's test.
            load(arg_offset(c.index, false));
            b.push_back({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2), false, false});
            load(arg_offset(c.index, true));
            jeq(0, true, false);
            break;
        }
    }
    b.push_back({BPF_STMT(BPF_RET | BPF_K, action), false, false});
    std::vector<sock_filter> out;
    for (size_t i = 0; i < b.size(); ++i) {
        sock_filter f = b[i].f;
        const auto to_end = static_cast<uint8_t>(b.size() - i - 1);
        if (b[i].true_leaves)
            f.jt = to_end;
        if (b[i].false_leaves)
            f.jf = to_end;
        out.push_back(f);
    }
    return out;
}

// Installs a filter that gives action to the calls matching any rule and
// lets every other call through. Returns the seccomp call's result (the
// listener descriptor with SECCOMP_FILTER_FLAG_NEW_LISTENER, else 0), or -1.
inline long install(const std::vector<Rule> &rules, uint32_t action, unsigned flags)
{
    std::vector<sock_filter> prog;
    for (const Rule &r : rules) {
        std::vector<sock_filter> block = rule_block(r, action);
        prog.insert(prog.end(), block.begin(), block.end());
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
}

}  // namespace detail

// Makes the matching calls fail with err. False when no filter can be
// installed here.
inline bool fail_calls(const std::vector<Rule> &rules, int err)
{
    return detail::install(rules, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & 0xFFFF),
                           0) == 0;
}

// Hands the matching calls to a listener (SECCOMP_RET_USER_NOTIF). Returns
// the listener descriptor, or -1 when there is none to be had here.
inline int notify_calls(const std::vector<Rule> &rules)
{
    const long fd =
        detail::install(rules, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace seccomptest
