/*
 * Runs Chromium headless once on a local page and gathers what it did into a Page. The parent
 * makes a temporary directory and forks; the child redirects its output into that directory, cuts
 * itself off from the network and becomes the browser. After it ends, the parent reads the DOM,
 * console lines, screenshot and net log back and deletes the directory. Reading the last two
 * depends on success so far, so page.error holds the first failure. The counting methods of Page
 * then work on the pixels of the screenshot.
 */
#include "devsim/browser.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <png.h>

#ifndef CHROMIUM_PROGRAM
// The build may define another program. A name without a slash is searched for in PATH by execvp.
#define CHROMIUM_PROGRAM "chromium"
#endif

namespace testbrowser
{

namespace
{

// A file that cannot be opened gives an empty string, so a missing net log shows up later as
// unreadable JSON.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_text(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    // One single write, since the kernel takes a uid or gid map only in one piece; a partial write
    // counts as failure.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// In the child: a network namespace of its own. As an ordinary user a user
// namespace comes first, mapping the user to itself.
bool isolate_network()
{
    if (geteuid() == 0)
        return unshare(CLONE_NEWNET) == 0;
    // The ids must be read before unshare: in the new user namespace they show as the overflow id
    // until the maps are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // The maps have the form "1000 1000 1", inside id, outside id and count.
    return write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

std::string read_png(const std::string &path, Page &page)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::string("screenshot unreadable: ") + image.message;
    // libpng converts whatever the file holds to four bytes a pixel. The format must be set before
    // PNG_IMAGE_SIZE, which depends on it: 100 by 50 pixels need 20000 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::string("screenshot unreadable: ") + image.message;
    }
    page.width = static_cast<int>(image.width);
    page.height = static_cast<int>(image.height);
    page.rgba = std::move(rgba);
    return "";
}

// The URLs the page itself requested: URL request jobs with an initiator
// (the browser's own background fetches have "not an origin").
std::string read_net_log(const std::string &path, Page &page)
{
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    nlohmann::json log = nlohmann::json::parse(slurp(path), nullptr, false);
    if (log.is_discarded() || !log.contains("constants") || !log.contains("events"))
        return "net log unreadable";
    const nlohmann::json &types = log["constants"]["logEventTypes"];
    if (!types.contains("URL_REQUEST_START_JOB"))
        return "net log without URL_REQUEST_START_JOB";
    // The number of an event type is looked up by name in the log's own constants, so no fixed
    // number is relied on.
    const int start_job = types["URL_REQUEST_START_JOB"].get<int>();
    for (const nlohmann::json &e : log["events"]) {
        if (!e.is_object() || e.value("type", -1) != start_job || !e.contains("params"))
            continue;
        const nlohmann::json &p = e["params"];
        if (!p.is_object() || !p.contains("url"))
            continue;
        // A request without an initiator field reads as an empty string here and is counted as the
        // page's own.
        if (p.value("initiator", "") != "not an origin")
            page.requests.push_back(p["url"].get<std::string>());
    }
    return "";
}

}  // namespace

size_t Page::count_colour(const std::string &hex) const
{
    unsigned r = 0, g = 0, b = 0;
    // All three parts must be read, so a text like "#ff00" counts nothing. Alpha plays no part in
    // the comparison.
    if (std::sscanf(hex.c_str(), "#%02x%02x%02x", &r, &g, &b) != 3)
        return 0;
    size_t n = 0;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        n += rgba[i] == r && rgba[i + 1] == g && rgba[i + 2] == b;
    return n;
}

size_t Page::distinct_colours() const
{
    std::set<uint32_t> seen;
    // Red, green and blue are packed into one number, so 0x12, 0x34, 0x56 become 0x123456. Pixels
    // that differ only in alpha count as one colour.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        seen.insert(static_cast<uint32_t>(rgba[i]) << 16 | static_cast<uint32_t>(rgba[i + 1]) << 8 |
                    rgba[i + 2]);
    return seen.size();
}

size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
    // search position would never advance.
    for (size_t at = hay.find(needle); at != std::string::npos;
         at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

Page load(const std::string &file, const std::string &fragment, int width, int height)
{
    Page page;
    char tmpl[] = "/tmp/browser-test.XXXXXX";
    if (!mkdtemp(tmpl)) {
        page.error = "mkdtemp failed";
        return page;
    }
    const std::string dir = tmpl;
    const std::string profile = dir + "/profile", shot = dir + "/shot.png", net = dir + "/net.json",
                      dom = dir + "/dom.html", err = dir + "/stderr.txt";
    std::filesystem::create_directory(profile);
    // The path must be absolute to form a valid file URL, and the fragment is passed without its
    // "#".
    const std::string url = "file://" + file + (fragment.empty() ? "" : "#" + fragment);

    std::vector<std::string> args = {
        CHROMIUM_PROGRAM,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--disable-breakpad",
        "--hide-scrollbars",
        "--user-data-dir=" + profile,
        "--log-net-log=" + net,
        "--enable-logging=stderr",
        "--v=0",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "--screenshot=" + shot,
        "--dump-dom",
        url};
    // Chromium refuses to run as root with its own sandbox.
    if (geteuid() == 0)
        args.insert(args.begin() + 1, "--no-sandbox");

    pid_t pid = fork();
    if (pid < 0) {
        page.error = "fork failed";
        return page;
    }
    if (pid == 0) {
        // If the parent dies, the kernel kills the browser too. The setting survives the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int out = open(dom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Done before the isolation, so that the messages of perror below land in the error file,
        // which the parent quotes.
        if (in < 0 || out < 0 || errfd < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(errfd, 2) < 0)
            _exit(126);
        if (!isolate_network()) {
            std::perror("network namespace");
            _exit(125);
        }
        // Nothing of the browser's goes to the real home directory.
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        setenv("XDG_CACHE_HOME", dir.c_str(), 1);
        // The pointers refer to the strings in args, which must stay unchanged until the exec.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::perror("exec chromium");
        // _exit skips the exit handlers and buffered output that the child inherited from the
        // parent. 125, 126 and 127 tell which step failed.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    page.dom = slurp(dom);
    const std::string log = slurp(err);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        // The browser's own pages (chrome://) log to the same console.
        if (line.find(":CONSOLE") != std::string::npos &&
            line.find("source: chrome://") == std::string::npos)
            page.console.push_back(line);
    // The message holds the raw wait status, in which an exit code is multiplied by 256: a failed
    // exec, 127, reads as 32512.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        page.error =
            "chromium failed (status " + std::to_string(status) + "): " + log.substr(0, 2000);
    if (page.error.empty())
        page.error = read_png(shot, page);
    if (page.error.empty())
        page.error = read_net_log(net, page);
    // With an error code remove_all does not throw, so a failed cleanup cannot cost the caller the
    // page.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return page;
}

}  // namespace testbrowser
