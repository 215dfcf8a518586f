// How many processors this process may really use: a container often sees
// every core of the host but is allowed only a share of them.
#include "kvq/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kvq {
namespace {

// All-whitespace text gives an empty view rather than npos arithmetic; otherwise the span runs
// from the first to the last non-space character.
std::string_view trim(std::string_view text) {
    const char *space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Unsigned decimal, the whole text: "-1" and "max" are not numbers here.
std::optional<uint64_t> parse_count(std::string_view text) {
    // Empty text, a sign, trailing characters or a value too large for uint64 all give no value,
    // which callers read as no cap.
    text = trim(text);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return {};
    return value;
}

// Rounds up to whole CPUs: quota 150000 over period 100000 gives 1 + 1 = 2; quota 0 still yields
// 1. A missing value or a zero period means no cap.
std::optional<size_t> whole_cpus(std::optional<uint64_t> quota, std::optional<uint64_t> period) {
    if (!quota || !period || *period == 0)
        return {};
    uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<size_t>(std::max<uint64_t>(cpus, 1));
}

// An unreadable or absent file gives no value; the contents are read whole and unchanged.
std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "/a/b" -> "/a/b", "/a", "": a quota on any ancestor caps the process too.
template <class Visit> void for_each_ancestor(std::string_view path, Visit visit) {
    // Trailing slashes are stripped first, so "/a/b/" visits the same directories as "/a/b", and
    // "/" visits only "".
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    for (;;) {
        visit(std::string(path));
        if (path.empty())
            return;
        size_t slash = path.rfind('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
}

// Names must match a whole comma-separated item: "cpu,cpuacct" lists "cpu", but "cpuset" does not.
bool lists_controller(std::string_view controllers, std::string_view name) {
    while (!controllers.empty()) {
        size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

// Grows the mask from CPU_SETSIZE, doubling up to 2^20 CPUs, while the kernel answers EINVAL for a
// too-small mask; any other failure, or an allocation failure, returns 0 to mean unknown.
size_t affinity_count() {
    // The mask may be wider than cpu_set_t on very large machines.
    for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 20); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (set == nullptr)
            return 0;
        size_t bytes = CPU_ALLOC_SIZE(cpus);
        int rc = sched_getaffinity(0, bytes, set);
        int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        // errno is saved before CPU_FREE, which may change it.
        int error = errno;
        CPU_FREE(set);
        if (rc == 0)
            return static_cast<size_t>(count);
        if (error != EINVAL)
            return 0;
    }
    return 0;
}

} // namespace

std::optional<size_t> cpu_quota_from_cgroup_v2(std::string_view cpu_max) {
    // "<quota> <period>", the quota being "max" when there is no cap.
    cpu_max = trim(cpu_max);
    // The text after the space keeps its leading space, which parse_count trims; "max 100000"
    // fails to parse and so gives no cap.
    size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos)
        return {};
    return whole_cpus(parse_count(cpu_max.substr(0, space)), parse_count(cpu_max.substr(space)));
}

std::optional<size_t> cpu_quota_from_cgroup_v1(std::string_view quota_us,
                                               std::string_view period_us) {
    return whole_cpus(parse_count(quota_us), parse_count(period_us)); // quota -1: no cap
}

namespace detail {

std::optional<size_t> cgroup_cpu_quota(std::string_view proc_self_cgroup,
                                       const std::string &cgroup_root) {
    // The lowest cap over every matching line and every ancestor directory wins; files that cannot
    // be read are skipped.
    std::optional<size_t> lowest;
    auto consider = [&](std::optional<size_t> cpus) {
        if (cpus && (!lowest || *cpus < *lowest))
            lowest = cpus;
    };
    // Lines are "<id>:<controllers>:<path>"; the path may itself hold colons.
    while (!proc_self_cgroup.empty()) {
        size_t newline = proc_self_cgroup.find('\n');
        std::string_view line = proc_self_cgroup.substr(0, newline);
        // A final line without a newline consumes the rest of the text, ending the loop.
        proc_self_cgroup.remove_prefix(newline == std::string_view::npos ? proc_self_cgroup.size()
                                                                         : newline + 1);
        size_t first = line.find(':');
        size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        std::string_view id = line.substr(0, first);
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);

        // The unified hierarchy appears as id 0 with an empty controller list.
        if (id == "0" && controllers.empty()) {
            for_each_ancestor(path, [&](const std::string &dir) {
                if (auto text = read_file(cgroup_root + dir + "/cpu.max")) {
                    consider(cpu_quota_from_cgroup_v2(*text));
                }
            });
        } else if (lists_controller(controllers, "cpu")) {
            // Both usual mount names for the cpu controller are tried; only a directory holding
            // both quota and period counts.
            for (const char *mount : {"/cpu,cpuacct", "/cpu"}) {
                for_each_ancestor(path, [&](const std::string &dir) {
                    std::string base = cgroup_root + mount + dir;
                    auto quota = read_file(base + "/cpu.cfs_quota_us");
                    auto period = read_file(base + "/cpu.cfs_period_us");
                    if (quota && period)
                        consider(cpu_quota_from_cgroup_v1(*quota, *period));
                });
            }
        }
    }
    return lowest;
}

} // namespace detail

// Affinity comes first, then the reported hardware thread count, then 1; a cgroup quota can only
// lower it, so affinity 16 with cpu.max "200000 100000" gives 2.
size_t available_parallelism() {
    size_t count = affinity_count();
    if (count == 0)
        count = std::thread::hardware_concurrency();
    if (count == 0)
        count = 1;
    if (auto cgroups = read_file("/proc/self/cgroup")) {
        if (auto quota = detail::cgroup_cpu_quota(*cgroups, "/sys/fs/cgroup")) {
            count = std::min(count, *quota);
        }
    }
    return std::max<size_t>(count, 1);
}

} // namespace kvq
