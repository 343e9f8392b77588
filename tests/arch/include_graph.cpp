// include_graph SRC: checks the project's includes against its module graph.
//
// Every #include "folder/..." of a file in a module folder must name the
// folder itself or one below it in the graph (kUses, closed transitively),
// and no two units (a .cpp and its .h, by path without extension) may reach
// each other through their includes. Prints each offence with the file and
// line and exits 1; exits 0 when there is none, 2 on a bad command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What each folder may include, besides itself. The device program's
// modules from the bottom up, then the host side: the sandbox and NAND
// simulator (sim), the tools. keys/ holds the generated key header, a build
// setting that any folder may read. Folders not listed (tests, bench, fuzz)
// are not checked: they may use everything.
const std::map<std::string, std::vector<std::string>> kUses = {
    {"aes", {}},
    {"config", {}},
    {"log", {}},
    {"shell", {"log"}},
    {"semctrl", {"log"}},
    {"shm", {"log"}},
    {"ipc", {"log"}},
    {"basicui", {"ipc", "log"}},
    {"rompack", {"config", "shell", "log", "aes"}},
    {"flash", {"rompack", "basicui", "aes", "log"}},
    {"upgrader", {"flash", "rompack", "basicui", "ipc", "semctrl", "shm", "shell", "config", "log",
                  "aes"}},
    {"sim", {"upgrader"}},
    {"tools", {"sim", "upgrader"}},
};

// Include paths of tools/ name a tool's folder directly ("uimon/...").
const std::set<std::string> kToolFolders = {"devsim", "rompack", "uimon", "shmfeed"};

std::set<std::string> closure(const std::string &folder)
{
    std::set<std::string> seen = {folder, "keys"};
    std::vector<std::string> todo = {folder};
    while (!todo.empty()) {
        const std::string f = todo.back();
        todo.pop_back();
        auto it = kUses.find(f);
        if (it == kUses.end())
            continue;
        for (const std::string &used : it->second)
            if (seen.insert(used).second)
                todo.push_back(used);
    }
    return seen;
}

struct Include {
    std::string path;  // as written: "rompack/rom_format.h"
    int line;
};

std::vector<Include> includes_of(const fs::path &file)
{
    std::vector<Include> out;
    std::ifstream in(file);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        size_t p = text.find_first_not_of(" \t");
        if (p == std::string::npos || text.compare(p, 8, "#include") != 0)
            continue;
        size_t open = text.find('"', p);
        size_t close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close != std::string::npos)
            out.push_back({text.substr(open + 1, close - open - 1), line});
    }
    return out;
}

std::string without_extension(const std::string &path)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash)
               ? path
               : path.substr(0, dot);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: include_graph SRC\n");
        return 2;
    }
    const fs::path src = argv[1];
    int offences = 0;
    // unit (relative path without extension) -> units its files include.
    std::map<std::string, std::set<std::string>> edges;
    std::map<std::pair<std::string, std::string>, std::string> where;

    for (const auto &[top, uses] : kUses) {
        (void)uses;
        if (!fs::is_directory(src / top))
            continue;
        const std::set<std::string> allowed = closure(top);
        for (const auto &entry : fs::recursive_directory_iterator(src / top)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
                continue;
            const std::string rel = fs::relative(entry.path(), src).string();
            const std::string unit = without_extension(rel);
            for (const Include &inc : includes_of(entry.path())) {
                size_t slash = inc.path.find('/');
                if (slash == std::string::npos)
                    continue;  // a file beside it, or a system header
                std::string folder = inc.path.substr(0, slash);
                std::string target = inc.path;
                if (top == "tools" && kToolFolders.count(folder) &&
                    fs::exists(src / "tools" / inc.path)) {
                    folder = "tools";
                    target = "tools/" + inc.path;
                }
                if (!fs::exists(src / target))
                    continue;  // a library's header (gtest/, mtd/, sodium/ ...)
                if (!allowed.count(folder)) {
                    printf("%s:%d: %s includes %s, which is not below it in the module graph\n",
                           rel.c_str(), inc.line, top.c_str(), inc.path.c_str());
                    ++offences;
                }
                const std::string to = without_extension(target);
                if (to != unit) {
                    edges[unit].insert(to);
                    where.emplace(std::make_pair(unit, to),
                                  rel + ":" + std::to_string(inc.line));
                }
            }
        }
    }

    // Cycles between units: a depth-first walk that meets a unit on its own path.
    std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
    std::vector<std::string> path;
    std::set<std::string> reported;
    std::vector<std::pair<std::string, std::set<std::string>::const_iterator>> stack;
    for (const auto &start : edges) {
        if (state[start.first] != 0)
            continue;
        state[start.first] = 1;
        path.push_back(start.first);
        stack.emplace_back(start.first, edges[start.first].cbegin());
        while (!stack.empty()) {
            auto &[unit, it] = stack.back();
            if (it == edges[unit].cend()) {
                state[unit] = 2;
                path.pop_back();
                stack.pop_back();
                continue;
            }
            const std::string next = *it++;
            if (state[next] == 1) {
                std::string cycle;
                bool on = false;
                for (const std::string &u : path) {
                    on = on || u == next;
                    if (on)
                        cycle += u + " -> ";
                }
                cycle += next;
                if (reported.insert(cycle).second) {
                    printf("include cycle: %s (%s)\n", cycle.c_str(),
                           where[std::make_pair(path.back(), next)].c_str());
                    ++offences;
                }
            } else if (state[next] == 0) {
                state[next] = 1;
                path.push_back(next);
                stack.emplace_back(next, edges[next].cbegin());
            }
        }
    }
    if (offences == 0)
        printf("include graph: no upward include, no cycle\n");
    return offences == 0 ? 0 : 1;
}
