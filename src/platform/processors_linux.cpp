// Linux: the affinity mask and the cgroup's CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us), the
// quota of every cgroup from the process's own up to the hierarchy's root, since each one bounds
// what is below it.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/processors.h"

namespace portrayer::platform {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t machine_processors() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::optional<std::size_t> affinity_processors() {
    // A set larger than the default cpu_set_t for machines of more than 1024 processors.
    for (std::size_t size = 1024; size <= (std::size_t{1} << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) return std::nullopt;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const bool got = ::sched_getaffinity(0, bytes, set) == 0;
        const int count = got ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (got) return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

struct Quota {
    std::size_t processors = 0;
    std::string source;
};

void keep_smaller(std::optional<Quota>& best, std::optional<std::size_t> processors,
                  const fs::path& file, const std::string& value) {
    if (!processors || (best && best->processors <= *processors)) return;
    best = Quota{*processors, file.string() + ": " + value};
}

// The folder of cgroup `path` ("/..." as /proc/self/cgroup gives it) under a hierarchy mounted at
// `mount` from its folder `root`, and each folder above it up to the mount point: each cgroup
// bounds those below it. Under a cgroup namespace the path is "/", the mount point itself.
std::vector<fs::path> cgroup_folders(const std::string& mount, const std::string& root,
                                     const std::string& path) {
    std::string below = path;
    if (root != "/" && below.starts_with(root)) below.erase(0, root.size());
    std::vector<fs::path> folders;
    for (fs::path rel = fs::path(below).relative_path();; rel = rel.parent_path()) {
        folders.push_back(rel.empty() ? fs::path(mount) : fs::path(mount) / rel);
        if (rel.empty()) break;
    }
    return folders;
}

struct Mount {
    std::string root, point, type, options;
};

// The cgroup hierarchies' mounts, from /proc/self/mountinfo: "<id> <parent> <dev> <root> <point>
// <options> [<optional>...] - <type> <source> <super options>".
std::vector<Mount> cgroup_mounts() {
    std::vector<Mount> mounts;
    const std::optional<std::string> info = read_small_file("/proc/self/mountinfo");
    if (!info) return mounts;
    std::istringstream lines(*info);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 1 >= f.size() || !f[dash + 1].starts_with("cgroup")) continue;
        mounts.push_back(Mount{f[3], f[4], f[dash + 1], dash + 3 < f.size() ? f[dash + 3] : ""});
    }
    return mounts;
}

// True when the comma-separated `list` holds `item`.
bool lists(std::string_view list, std::string_view item) {
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string_view::npos) comma = list.size();
        if (list.substr(at, comma - at) == item) return true;
        at = comma + 1;
    }
    return false;
}

std::string without_line_break(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::optional<Quota> cgroup_quota() {
    const std::optional<std::string> own = read_small_file("/proc/self/cgroup");
    if (!own) return std::nullopt;
    const std::vector<Mount> mounts = cgroup_mounts();
    std::optional<Quota> best;
    std::istringstream lines(*own);
    for (std::string line; std::getline(lines, line);) {
        // "<id>:<controllers>:<path>"; v2's is "0::<path>".
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        const bool v2 = line.compare(0, second + 1, "0::") == 0;
        if (!v2 && !lists(controllers, "cpu")) continue;
        for (const Mount& mount : mounts) {
            const bool fits = v2 ? mount.type == "cgroup2"
                                 : mount.type == "cgroup" && lists(mount.options, "cpu");
            if (!fits) continue;
            for (const fs::path& dir : cgroup_folders(mount.point, mount.root, path)) {
                if (v2) {
                    const fs::path file = dir / "cpu.max";
                    if (std::optional<std::string> text = read_small_file(file)) {
                        keep_smaller(best, cpu_max_processors(*text), file,
                                     without_line_break(*text));
                    }
                    continue;
                }
                const std::optional<std::string> quota = read_small_file(dir / "cpu.cfs_quota_us");
                const std::optional<std::string> period =
                    read_small_file(dir / "cpu.cfs_period_us");
                if (quota && period) {
                    keep_smaller(best, cfs_quota_processors(*quota, *period),
                                 dir / "cpu.cfs_quota_us", without_line_break(*quota));
                }
            }
            break;
        }
    }
    return best;
}

}  // namespace

UsableProcessors usable_processor_count() {
    const std::optional<Quota> quota = cgroup_quota();
    return fit_processors(machine_processors(), affinity_processors(),
                          quota ? std::optional(quota->processors) : std::nullopt,
                          quota ? quota->source : std::string());
}

}  // namespace portrayer::platform
