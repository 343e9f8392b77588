#include "simulate.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "description.h"
#include "device_signature.h"
#include "findings.h"
#include "aes/aes128.h"
#include "inspect.h"
#include "kept_device.h"
#include "rehearse_judge.h"
#include "live.h"
#include "run_report.h"
#include "log/log.h"
#include "rompack/env_table.h"
#include "rompack/result_codes.h"
#include "rompack/rom_check.h"
#include "rompack/rom_format.h"
#include "rompack/rom_globals.h"
#include "rompack/rom_writer.h"
#include "sim/nand_files.h"
#include "sim/sim_clock.h"
#include "uimon/uimon_format.h"

namespace devsim {

namespace {
using json = nlohmann::ordered_json;

constexpr const char *DEVICE_PACKAGE = "/data/devsim.rom";
constexpr const char *PLAN_FILE = "/tmp/devsim/plan.bin";
// Measured on the host's clock, so a simulated clock that skips pauses does not bring the limit
// nearer.
constexpr int UPGRADER_TIMEOUT_S = 600;
// Compared with the whole message of a log line, the newline at its end included, so a line with
// more text around it does not count.
constexpr const char *HANDOVER_LINE = "upgrader_tool_check /tmp/upgrader_tool exist\n";

// Replaces what out held. Reaching the end of the file is no failure, so an empty file gives true
// and an empty vector.
bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A file mapped privately: its pages are the page cache's until written
// (then this process's own), so a package or a flash image of hundreds of
// MiB is read without a copy.
class Mapped
{
public:
    Mapped() = default;
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    ~Mapped()
    {
        if (data_ != nullptr)
            (void)munmap(data_, size_);
    }
    // False when the file cannot be opened or mapped (an empty file maps to
    // no bytes).
    bool open(const std::string &path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {
        };
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        size_ = static_cast<size_t>(st.st_size);
        void *p = size_ == 0 ? nullptr
                             : mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        close(fd);
        if (p == MAP_FAILED)
            return false;
        data_ = static_cast<uint8_t *>(p);
        return true;
    }
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    std::string_view view() const
    {
        return {reinterpret_cast<const char *>(data_), data_ != nullptr ? size_ : 0};
    }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// Writes a kept file; the first failure is kept in *first_error, so that
// the run says it and does not end with success.
void keep_file(const std::string &path, const std::string &text, std::string *first_error)
{
    std::string error;
    if (!write_kept_file(path, text, &error) && first_error->empty())
        *first_error = error;
}

// Whether the file at path was written to, or is gone, since before.
bool changed_since(const std::string &path, const struct stat &before)
{
    struct stat now {
    };
    return stat(path.c_str(), &now) != 0 || now.st_size != before.st_size ||
           now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

// The verification on the device: a process inside the sandbox prepares
// /tmp/bin as the upgrader's start-up does, opens the logger as the upgrader
// would and calls rom_pack_check on its copy of the image.
bool run_plan(sim::Device &dev, const Mapped &image, PlanRecord *rec, std::string *error)
{
    sim::Sandbox &sb = dev.sandbox();
    sim::Outcome out = sb.run_fn(
        [&] {
            if (system("cp /bin/ /tmp/ -rf") != 0)
                return 3;
            (void)log_open("upgrader", 7);
            // The mapping is private: what the check writes stays this
            // process's.
            static EnvTable env;
            PlanRecord r{};
            r.result = rom_pack_check(image.data(), image.size(), &env, &r.rom_header, r.headers,
                                      r.burn_flags);
            r.encrypt_type = encrypt_type;
            memcpy(r.tool_version, upgrader_tool_version, sizeof(r.tool_version));
            FILE *f = fopen(PLAN_FILE, "wb");
            if (f == nullptr)
                return 4;
            const bool ok = fwrite(&r, sizeof(r), 1, f) == 1;
            return fclose(f) == 0 && ok ? 0 : 5;
        },
        120);
    std::vector<uint8_t> bytes;
    if (!out.exited(0) || !read_file(sb.host_path(PLAN_FILE), &bytes) ||
        bytes.size() != sizeof(PlanRecord)) {
        *error = "the verification could not run on the simulated device (" + out.describe() + ")";
        return false;
    }
    memcpy(rec, bytes.data(), sizeof(PlanRecord));
    return true;
}

// The members every report with a readable package begins with. The ordered JSON type keeps
// insertion order, so the order of assignments here and in the later stages is the order in the
// output.
json base_report(const std::string &command, const Options &o, const PackageInfo &info)
{
    json r;
    r["report_version"] = 1;
    r["command"] = command;
    // Holds until a command has finished its work, so each early return already carries the right
    // exit code and only has to add the error.
    r["exit_code"] = EXIT_SIM_ERROR;
    r["package"] = package_json(info, o.package);
    r["device"] = description_json(o.device);
    return r;
}

// For a package that could not be read: nothing was inspected, so there is no package member.
json error_report(const std::string &command, const Options &o, const std::string &error)
{
    json r;
    r["report_version"] = 1;
    r["command"] = command;
    r["exit_code"] = EXIT_SIM_ERROR;
    r["error"] = error;
    r["device"] = description_json(o.device);
    return r;
}

// Wall-clock seconds since the epoch, the scale of the log's and the UI's times, so that those can
// be set against the start of the run. A steady clock would have no common zero with them.
double now_s()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

sim::SandboxOptions sandbox_options(const Options &o)
{
    sim::SandboxOptions s;
    s.fast_clock = o.fast;
    // The device program's pauses and messages, in its own order.
    s.record_clock = true;
    return s;
}

// Where the run ended: how the upgrade ended (the upgrader, or after a
// handover the tool it started), when, and the UI's messages.
struct RunEnd {
    sim::Outcome out;
    double t0 = 0;  // the upgrader's start, seconds since the epoch
    double wall = 0;
    sim::ClockReport clock;
    double duration = 0;  // on the device's clock
    double paused0 = 0;   // the sandbox's pauses before the start (sim::Sandbox::paused_s)
    double paused = 0;    // the pauses the device's programs asked for from the start to the end
    std::vector<sim::UiMessage> ui;  // what the device's programs sent
    // The programs of the upgrade: the upgrader, and the tool it handed
    // over to (handed_over).
    ProgramPart upgrader;
    bool handed_over = false;
    ProgramPart tool;
    std::vector<sim::UiMessage> foreign;  // uimon took in from other users' processes
};

// What the outcome of a run found, for its partitions and operations.
struct RunFacts {
    std::vector<std::string> ops;  // the simulator's operation log
    std::vector<FlashOp> fops;
    const FlashOp *fault = nullptr;   // the first failed call, in fops
    const FlashOp *cut_op = nullptr;  // the call the power cut, in fops
    bool cut = false;
    bool handed_over = false;
    json failure = nullptr;
    json log;  // the log member
    std::vector<double> log_paused;  // each line's pauses since the start (PauseClock)
    int code = EXIT_NO_REBOOT;
};

// Both a partition that is not described and one described with erase size 0 get the device's
// default, the rule partition_json follows too, so block numbers agree throughout the report.
uint32_t erase_block_of(const sim::DeviceSpec &d, int mtd)
{
    for (const sim::FlashPartition &p : d.partitions)
        if (p.id == mtd)
            return p.erasesize != 0 ? p.erasesize : sim::DEVICE_ERASE_BLOCK;
    return sim::DEVICE_ERASE_BLOCK;
}

// The signature member, and the verification as the device program does
// it: one that requires signatures refuses a package whose signature is
// not good right after the ROM checksum, before any partition is examined.
void apply_signature(const Options &o, const Mapped &image, const PackageInfo &info, PlanRecord *rec,
                     json *report)
{
    const json signature =
        signature_member(image.data(), image.size(), info, requires_signature(o.device.upgrader));
    (*report)["signature"] = signature;
    int result = result_with_signature(rec->result, signature);
    if (requires_signature(o.device.upgrader))
        result = result_with_rollback(result, older_than_installed(info.header, o.device));
    if (result == rec->result)
        return;
    rec->result = result;
    memset(rec->headers, 0, sizeof(rec->headers));
    memset(rec->burn_flags, 0, sizeof(rec->burn_flags));
}

// The verification and plan members, from a twin of the device. When the
// verification extracts an upgrader tool, also the tool_plan member and
// *tool_record: the walk after the handover, in which the tool (or the
// upgrader, when it does not hand over) checks the package again with the
// tool there, passes it and plans the rest.
bool plan_on_twin(const Options &o, const Mapped &image, const PackageInfo &info,
                  PlanRecord *plan_record, std::optional<PlanRecord> *tool_record, json *report)
{
    json &r = *report;
    PlanRecord &rec = *plan_record;
    std::string error;
    PlanRecord after{};
    std::vector<uint8_t> saved;
    if (!o.plan_in.empty()) {
        // The verification of an earlier run of the same package on the
        // same description (and of the tool it hands over to): it comes
        // out the same.
        if (!read_file(o.plan_in, &saved) || saved.size() != 2 * sizeof(PlanRecord)) {
            r["error"] = "cannot read the verification record " + o.plan_in;
            return false;
        }
        memcpy(&rec, saved.data(), sizeof(rec));
        memcpy(&after, saved.data() + sizeof(rec), sizeof(after));
    } else {
        // The verification runs in a process of devsim's, which never
        // reaches the flash: the twin has none.
        sim::Device twin(o.device, sandbox_options(o), false);
        if (!twin.ok() || !run_plan(twin, image, &rec, &error) ||
            (rec.result == UPD_RET_TOOL_EXTRACTED && !run_plan(twin, image, &after, &error))) {
            r["error"] = twin.ok() ? error : twin.error();
            return false;
        }
    }
    if (!o.plan_out.empty() &&
        !write_kept_file(o.plan_out,
                         std::string(reinterpret_cast<const char *>(&rec), sizeof(rec)) +
                             std::string(reinterpret_cast<const char *>(&after), sizeof(after)),
                         &error)) {
        r["error"] = "cannot write the verification record: " + error;
        return false;
    }
    apply_signature(o, image, info, &rec, &r);
    r["verification"] = verification_json(rec, info.header, o.device);
    r["plan"] = plan_json(rec, info, o.device);
    r["tool_plan"] = nullptr;
    if (rec.result == UPD_RET_TOOL_EXTRACTED) {
        *tool_record = after;
        r["tool_plan"] = {{"verification", verification_json(after, info.header, o.device)},
                          {"plan", plan_json(after, info, o.device)}};
    }
    return true;
}

// Why the kept device of o cannot be booted: error, and when this run
// describes the device otherwise than the run that kept it, that too.
std::string kept_device_error(const Options &o, const std::string &error)
{
    const std::string dir = o.kept_device + "/" + KEPT_DEVICE;
    std::string text = "the kept device " + dir + ": " + error;
    std::string described = read_text(dir + "/" + KEPT_DESCRIPTION);
    while (!described.empty() && described.back() == '\n')
        described.pop_back();
    if (described != o.description)
        text += " (it was described by " +
                (described.empty() ? std::string("no --device, the default device") : described) +
                ", this run by " + (o.description.empty() ? std::string("none") : o.description) +
                ": leave --device out to boot it as it was described)";
    return text;
}

// The kept device loaded, the power cut armed, uimon started and the
// package (or the image buffer) in place.
bool prepare_device(const Options &o, sim::Device &dev, json *report)
{
    json &r = *report;
    std::string error;
    sim::Sandbox &sb = dev.sandbox();
    r["kept_device"] = nullptr;
    if (!o.kept_device.empty()) {
        const std::string dir = o.kept_device + "/" + KEPT_DEVICE;
        if (!load_device(sb, dir, false, &error)) {
            r["error"] = kept_device_error(o, error);
            return false;
        }
        json maps = json::object();
        for (const sim::FlashPartition &p : o.device.partitions) {
            std::string letters;
            for (char c : dev.flash_map(p.id))
                letters += report_letter(c);
            maps[std::to_string(p.id)] = letters;
        }
        r["kept_device"] = {{"dir", o.kept_device}, {"block_maps", maps}};
    }
    r["power_cut"] = nullptr;
    if (o.power_cut != 0) {
        // The power cut joins the device's own description of its flash.
        error = sim::nand_restart(sb.root(), sim::nand_description(o.device.partitions) +
                                                 "power-cut " + std::to_string(o.power_cut) +
                                                 " seed=" + std::to_string(o.cut_seed) + "\n");
        if (!error.empty()) {
            r["error"] = error;
            return false;
        }
    }
    bool placed = false;
    if (!o.package_copy.empty()) {
        const std::string in_root = sb.host_path(DEVICE_PACKAGE);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(in_root).parent_path(), ec);
        placed = link(o.package_copy.c_str(), in_root.c_str()) == 0;
    }
    if (!dev.start_ui() || (!placed && !dev.put_package_file(DEVICE_PACKAGE, o.package)) ||
        (o.buffer && !dev.feed_buffer(DEVICE_PACKAGE, 0))) {
        r["error"] = "the simulated device could not be prepared (uimon, package, buffer)";
        return false;
    }
    return true;
}

// Whether the upgrader (PID upgrader_pid inside the device) handed over to
// a tool, and then the tool's part: its PID is that of the first log line of
// another process after the handover line (for a tool that logs nothing,
// the first process that the init adopted and reaped) and it ended as that
// process did, or with the reboot that ended the device. A tool still
// running keeps the end Error.
bool find_tool(const sim::Sandbox &sb, pid_t upgrader_pid, bool rebooted, ProgramPart *tool)
{
    const std::vector<sim::SyslogLine> log = sb.syslog();
    size_t at = 0;
    while (at < log.size() && log[at].message() != HANDOVER_LINE)
        ++at;
    if (at == log.size())
        return false;
    tool->program = UPGRADER_TOOL_FILE;
    for (size_t i = at + 1; i < log.size() && tool->pid == 0; ++i) {
        const pid_t pid = logged_pid(log[i]);
        if (pid != 0 && pid != upgrader_pid)
            tool->pid = pid;
    }
    const std::vector<sim::Sandbox::Orphan> &orphans = sb.orphans();
    if (tool->pid == 0 && !orphans.empty())
        tool->pid = orphans.front().pid;
    tool->end = sim::Outcome{};
    for (const sim::Sandbox::Orphan &orphan : orphans)
        if (orphan.pid == tool->pid)
            tool->end = orphan.outcome;
    if (rebooted && tool->end.kind == sim::Outcome::Error)
        tool->end = sim::Outcome{sim::Outcome::Reboot, 0};
    return true;
}

// The upgrader from its start to its end, shown live when asked.
bool run_upgrader(const Options &o, sim::Device &dev, RunEnd *ended, json *report)
{
    json &r = *report;
    sim::Sandbox &sb = dev.sandbox();
    std::vector<std::string> argv = {sim::DEVICE_UPGRADER};
    if (!o.buffer)
        argv.push_back(DEVICE_PACKAGE);
    const double paused0 = sb.paused_s();
    const double t0 = now_s();
    const int id = dev.start_upgrader(argv);
    if (id < 0) {
        r["error"] = "the upgrader could not be started";
        return false;
    }
    LiveView live(stderr, isatty(STDERR_FILENO) == 1);
    if (o.live)
        live.line(std::string(sim::DEVICE_UPGRADER) + " started (" + (o.buffer ? "buffer" : "file") +
                  " mode); " +
                  (o.fast ? std::string("on the device's own clock its fixed pauses pass at once")
                          : std::string("a run takes about 25 s, most of it the device program's fixed pauses")));
    const pid_t host_pid = o.live ? host_pid_of(sb.init_pid(), sb.inner_pid(id)) : 0;
    size_t shown = 0;
    int pauses_seen = 0;
    bool was_paused = false;
    double pause_asked = 0, pause_start = 0;
    // The upgrade has ended when every process of the device has but the
    // stand-in UI: after a handover the tool's run is the rest of it.
    const std::vector<int> ui_program = {dev.ui_program()};
    while (!sb.settled(ui_program, 250) && now_s() - t0 < UPGRADER_TIMEOUT_S) {
        if (!o.live)
            continue;
        const std::vector<sim::UiMessage> so_far =
            sim::parse_ui_record(sb.read_file(sim::DEVICE_UI_RECORD));
        for (; shown < so_far.size(); ++shown)
            if (!so_far[shown].foreign)
                live.message(so_far[shown]);
        Phase phase;
        phase.paused = sleeping_in_pause(host_pid);
        if (phase.paused) {
            // A pause is the program's sleep of a length; a new length, or a
            // sleep after none, is the next pause.
            const double asked = requested_pause(host_pid);
            if (asked > 0 && (!was_paused || asked != pause_asked)) {
                ++pauses_seen;
                pause_asked = asked;
                pause_start = now_s();
            }
            if (asked > 0) {
                phase.pause_number = pauses_seen;
                phase.pause_s = asked;
                phase.pause_left_s = std::max(0.0, asked - (now_s() - pause_start));
            }
        }
        was_paused = phase.paused;
        phase.writing = last_flash_partition(sb.nand_ops());
        live.update(phase, now_s() - t0);
    }
    const bool timed_out = !sb.settled(ui_program, 5000);
    const bool upgrader_ran_out = timed_out && sb.running(id, 0);
    if (timed_out)
        sb.stop();  // past the time limit, as a power loss would
    const bool rebooted = !timed_out && sb.wait_end(0).kind == sim::Outcome::Reboot;
    RunEnd &e = *ended;
    e.upgrader.program = sim::DEVICE_UPGRADER;
    e.upgrader.pid = sb.inner_pid(id);
    e.upgrader.end = upgrader_ran_out ? sim::Outcome{sim::Outcome::Timeout, 0} : sb.wait(id, 0);
    e.handed_over = find_tool(sb, e.upgrader.pid, rebooted, &e.tool);
    e.upgrader.handed_over = e.handed_over;
    if (e.handed_over && timed_out && e.tool.end.kind == sim::Outcome::Error)
        e.tool.end = sim::Outcome{sim::Outcome::Timeout, 0};
    // How the upgrade ended: after a handover, as the tool's run did.
    const sim::Outcome out = e.handed_over ? e.tool.end : e.upgrader.end;
    const double wall = now_s() - t0;
    const sim::ClockReport clock = sim::clock_report(sb.root());
    const double duration = wall + clock.offset_s;
    // uimon's record is what it took in; a power cut may end the device
    // before it took in the last messages. The report holds what the device
    // program sent.
    const std::vector<sim::UiMessage> received = dev.ui_messages();
    // Only the device program's messages tell what the run did: anyone may
    // write to the UI's socket. What other users' processes sent is listed
    // as uimon took it in and marked it.
    std::vector<sim::UiMessage> ui;
    for (sim::UiMessage m : dev.sent_messages()) {
        m.paused -= paused0;
        if (!m.foreign)
            ui.push_back(m);
    }
    std::vector<sim::UiMessage> foreign;
    for (const sim::UiMessage &m : received)
        if (m.foreign)
            foreign.push_back(m);
    if (o.live) {
        for (; shown < received.size(); ++shown)
            if (!received[shown].foreign)
                live.message(received[shown]);
        live.update(Phase{}, duration);
        live.finish();
    }
    e.out = out;
    e.t0 = t0;
    e.wall = wall;
    e.clock = clock;
    e.duration = duration;
    e.paused0 = paused0;
    e.paused = sb.paused_s() - paused0;
    e.ui = ui;
    e.foreign = foreign;
    return true;
}

// How the run ended: the verdict, the failure where it happened, the times.
void report_outcome(const Options &o, const PlanRecord &rec, sim::Device &dev, const RunEnd &ended,
                    RunFacts *facts, json *report)
{
    json &r = *report;
    sim::Sandbox &sb = dev.sandbox();
    const sim::Outcome &out = ended.out;
    const std::vector<sim::UiMessage> &ui = ended.ui;
    const double t0 = ended.t0, wall = ended.wall, duration = ended.duration;
    const sim::ClockReport &clock = ended.clock;
    auto erase_block = [&](int mtd) { return erase_block_of(o.device, mtd); };
    const std::string end = end_name(out);
    json failure_id = nullptr;
    for (const sim::UiMessage &m : ui)
        if (m.receiver_id == UI_ID && m.msg_id == MSG_FAILED && failure_id.is_null())
            failure_id = m.param1;
    const bool handed_over = facts->handed_over = ended.handed_over;
    const bool reboot = out.kind == sim::Outcome::Reboot;
    std::string verdict = "no_reboot";
    int &code = facts->code;
    facts->ops = dev.flash_ops();
    const std::vector<std::string> &ops = facts->ops;
    facts->fops = parse_flash_ops(ops);
    const std::vector<FlashOp> &fops = facts->fops;
    const bool cut = facts->cut = o.power_cut != 0 && out.kind == sim::Outcome::Signaled && power_was_cut(ops);
    const FlashOp *&cut_op = facts->cut_op;
    for (const FlashOp &op : fops)
        if (cut && op.call == o.power_cut)
            cut_op = &op;
    if (o.power_cut != 0)
        r["power_cut"] = {{"at", o.power_cut},
                          {"seed", o.cut_seed},
                          {"cut", cut},
                          {"operation", cut_op != nullptr ? op_json(*cut_op, erase_block(cut_op->mtd))
                                                          : json(nullptr)}};
    if (cut) {
        verdict = "power_cut";
        code = EXIT_POWER_CUT;
    } else if (!failure_id.is_null()) {
        verdict = "failed";
        code = EXIT_FAILED;
    } else if (reboot) {
        verdict = rec.result == UPD_MSG_ROM_VERSION_SAME ? "same_version" : "succeeded";
        code = EXIT_UPGRADED;
    } else if (out.kind == sim::Outcome::Signaled) {
        // A signal that no power cut sent: the program crashed or was
        // killed, which is neither a handover nor a refusal.
        verdict = "killed";
        code = EXIT_KILLED;
    }
    if (out.kind == sim::Outcome::Timeout || out.kind == sim::Outcome::Error) {
        verdict = "error";
        r["error"] = std::string(handed_over ? "the upgrader tool" : "the upgrader") +
                     " did not end as a program does (" + out.describe() + ")";
        code = EXIT_SIM_ERROR;
    }
    const std::vector<sim::SyslogLine> syslog = sb.syslog();
    facts->log = log_json(syslog);
    for (const sim::SyslogLine &l : syslog)
        facts->log_paused.push_back(l.paused - ended.paused0);
    const json &log = facts->log;
    // The failure where it happened: the result code behind the failure ID
    // (the ID itself, or for the run's own IDs the code the device logged),
    // the flash call that failed and the device's log lines of it.
    const FlashOp *fault = facts->fault = first_failure(fops);
    json &failure = facts->failure;
    if (!failure_id.is_null()) {
        const int fid = failure_id.get<int>();
        const char *own_name = fid != 0 && fid != -1 ? upd_result_name(fid) : nullptr;
        const std::string name = own_name != nullptr ? own_name : logged_failure_name(log);
        const int result = name.empty() ? 0 : result_code_of(name);
        failure = {{"id", fid},
                   {"meaning", uimon::failure_meaning(fid)},
                   {"result", name.empty() ? json(nullptr) : json(result)},
                   {"result_name", name.empty() ? json(nullptr) : json(name)},
                   {"phrase", name.empty() ? json(nullptr) : json(result_phrase(result))},
                   {"flash_fault", fault != nullptr ? op_json(*fault, erase_block(fault->mtd))
                                                    : json(nullptr)},
                   {"log_lines", failure_lines(log, name)}};
    }
    r["start_time"] = rounded(t0, 3);
    r["duration_s"] = rounded(duration, 1);
    r["clock"] = {{"fast", o.fast}, {"wall_s", rounded(wall, 3)},
                  {"skipped_s", rounded(clock.offset_s, 1)}};
    // The device program's fixed pauses, as many seconds as it asked for
    // (sim/sim_clock.h counts them), whether they took their time or passed
    // at once.
    r["pauses_s"] = std::llround(ended.paused);
    r["verdict"] = verdict;
    r["failure_id"] = failure_id;
    r["result_name"] = failure.is_null() ? json(nullptr)
                       : failure["result_name"].is_null() ? json(failure["meaning"])
                                                          : failure["result_name"];
    r["failure"] = failure;
    r["end"] = end;
    r["exit_status"] = out.kind == sim::Outcome::Exited ? json(out.value) : json(nullptr);
    r["signal"] = out.kind == sim::Outcome::Signaled ? json(out.value) : json(nullptr);
    r["reboot_requested"] = reboot;
    r["handed_over"] = handed_over;
    std::vector<ProgramPart> programs = {ended.upgrader};
    if (handed_over) {
        programs.push_back(ended.tool);
        programs.back().version = r["verification"].value("tool_version", std::string());
    }
    r["programs"] = programs_json(programs, sb.syslog());
}

// The partitions member, each flash image kept.
void report_partitions(const Options &o, const PackageInfo &info, const Mapped &image,
                       const PlanRecord &plan_rec, const std::optional<PlanRecord> &tool_rec,
                       sim::Device &dev, const RunFacts &facts,
                       const std::string &keep, json *kept_files, json *report)
{
    json &r = *report;
    json &kept = *kept_files;
    // The flash partitions are planned by the walk past the tool, where the
    // package has one.
    const PlanRecord &rec = tool_rec ? *tool_rec : plan_rec;
    const bool accepted =
        (tool_rec ? r["tool_plan"]["verification"] : r["verification"])["accepted"].get<bool>();
    const std::vector<FlashOp> &fops = facts.fops;
    const FlashOp *fault = facts.fault;
    const FlashOp *cut_op = facts.cut_op;
    const bool cut = facts.cut;
    const bool handed_over = facts.handed_over;
    const json &failure = facts.failure;
    auto erase_block = [&](int mtd) { return erase_block_of(o.device, mtd); };
    json parts = json::array();
    const int failed_mtd = fault != nullptr ? fault->mtd : -1;
    for (const sim::FlashPartition &p : o.device.partitions) {
        // Read where the device left it; keep_records keeps it.
        Mapped contents;
        (void)contents.open(sim::nand_image_path(dev.sandbox().root(), p.id));
        const std::string image_path = keep + "/mtd" + std::to_string(p.id) + ".img";
        kept.push_back({{"what", "flash image of mtd" + std::to_string(p.id)}, {"path", image_path}});
        // The package partition planned for this device partition, if any.
        FlashedData data;
        json planned = nullptr;
        for (size_t k = 0; k < info.partitions.size() && k < ROM_MAX_PARTITIONS; ++k) {
            const PartitionHeader &h = rec.headers[k];
            if (h.magic_num != 0 && rec.burn_flags[k] == 1 &&
                h.partition_id == static_cast<uint32_t>(p.id) &&
                accepted) {
                data = flashed_data(image.data(), image.size(), h, rec.encrypt_type);
                planned = k;
            }
        }
        json part = partition_json(p, contents.view(), dev.flash_map(p.id), fops,
                                   planned.is_null() ? nullptr : &data, planned, image_path);
        // What was done to it, and why a planned write did not happen.
        bool touched = false;
        for (const FlashOp &op : fops)
            touched = touched || (op.call != 0 && op.mtd == p.id);
        std::string done = "not_planned";
        json why = nullptr;
        if (touched && cut_op != nullptr && cut_op->mtd == p.id) {
            done = "interrupted";
            why = "the power was cut at its erase or write call " + std::to_string(cut_op->call);
        } else if (touched && failed_mtd == p.id) {
            done = "failed";
            why = (failure.is_null() || failure["result_name"].is_null()
                       ? std::string("a flash call failed")
                       : failure["result_name"].get<std::string>()) +
                  " at block " + std::to_string(fault->offset / erase_block(p.id)) + " (" +
                  fault->kind + " " + fault->result + ")";
        } else if (touched) {
            done = planned.is_null() || part["matches_package"].get<bool>() ? "written" : "differs";
        } else if (!planned.is_null()) {
            done = "not_written";
            if (cut)
                why = "the power was cut before it, at erase or write call " +
                      std::to_string(o.power_cut);
            else if (failed_mtd >= 0)
                why = "an earlier failure (mtd" + std::to_string(failed_mtd) + ")";
            else if (!failure.is_null() && flash_calls(fops) == 0)
                why = "refused before flashing: failure ID " + std::to_string(failure["id"].get<int>()) +
                      (failure["result_name"].is_null()
                           ? std::string()
                           : " " + failure["result_name"].get<std::string>());
            else if (handed_over)
                why = "the tool that the upgrader handed over to did not write it";
            else
                why = "the device did not write it";
        }
        part["done"] = done;
        part["why_not"] = why;
        parts.push_back(part);
    }
    r["partitions"] = parts;
}

// The operations member, the operation log kept.
void report_operations(const Options &o, const RunFacts &facts, const std::string &keep,
                       std::string *write_error, json *report)
{
    json &r = *report;
    const std::vector<std::string> &ops = facts.ops;
    const std::vector<FlashOp> &fops = facts.fops;
    const FlashOp *fault = facts.fault;
    auto erase_block = [&](int mtd) { return erase_block_of(o.device, mtd); };
    json by_kind = json::object();
    for (const FlashOp &op : fops)
        by_kind[op.kind] = by_kind.value(op.kind, 0) + 1;
    keep_file(keep + "/ops.log", numbered_ops_log(fops), write_error);
    r["operations"] = {{"count", ops.size()},
                       {"calls", flash_calls(fops)},
                       {"by_kind", by_kind},
                       {"failed", fault != nullptr ? op_json(*fault, erase_block(fault->mtd))
                                                   : json(nullptr)},
                       {"log", keep + "/ops.log"}};
}

// The log, the UI record and the device kept, and the report itself.
void keep_records(const Options &o, sim::Device &dev, const RunEnd &ended, const RunFacts &facts,
                  const std::string &keep, std::string *write_error, json *kept_files, json *report)
{
    json &r = *report;
    json &kept = *kept_files;
    sim::Sandbox &sb = dev.sandbox();
    const double t0 = ended.t0;
    std::string error;
    std::string log_text;
    for (const sim::SyslogLine &l : sb.syslog()) {
        char when[32];
        snprintf(when, sizeof(when), "[%8.3f] ", l.time - t0);
        log_text += when + std::string("<") + std::to_string(l.level) + "> " + l.text + "\n";
    }
    keep_file(keep + "/syslog.txt", log_text, write_error);
    keep_file(keep + "/ui.jsonl", sb.read_file(sim::DEVICE_UI_RECORD), write_error);
    kept.push_back({{"what", "full log"}, {"path", keep + "/syslog.txt"}});
    kept.push_back({{"what", "UI record"}, {"path", keep + "/ui.jsonl"}});
    kept.push_back({{"what", "flash operations"}, {"path", keep + "/ops.log"}});
    // The package is devsim's, not the device's: a run on the kept device
    // puts its own there.
    const std::string device_dir = keep + "/" + KEPT_DEVICE;
    const bool device_kept = keep_device(sb, device_dir, {DEVICE_PACKAGE}, &error);
    if (device_kept) {
        kept.push_back({{"what", "device (for --kept-device)"}, {"path", device_dir}});
        keep_file(device_dir + "/" + KEPT_DESCRIPTION, o.description.empty() ? "" : o.description + "\n",
                  write_error);
    }
    else if (write_error->empty())
        *write_error = "the device could not be kept: " + error;
    // Each partition's image is the kept device's own file (one more name
    // for it), or a copy when the device could not be kept.
    for (const sim::FlashPartition &p : o.device.partitions) {
        const std::string name = "/mtd" + std::to_string(p.id) + ".img";
        (void)unlink((keep + name).c_str());
        std::error_code ec;
        if (!device_kept)
            keep_file(keep + name, dev.flash_image(p.id), write_error);
        else if (link((device_dir + "/flash" + name).c_str(), (keep + name).c_str()) != 0 &&
                 !std::filesystem::copy_file(device_dir + "/flash" + name, keep + name, ec) &&
                 write_error->empty())
            *write_error = keep + name + ": " + ec.message();
    }
    kept.push_back({{"what", "report"}, {"path", keep + "/report.json"}});
    r["kept"] = kept;
    r["exit_code"] = facts.code;
    // A run whose files could not all be kept never ends as a success: the
    // report says which and why (a full disk, most often).
    if (!write_error->empty()) {
        r["error"] = "the run's files could not all be kept: " + *write_error;
        r["exit_code"] = EXIT_SIM_ERROR;
    }
    if (o.stable) {
        PauseClock pauses;
        pauses.log = facts.log_paused;
        for (const sim::UiMessage &m : ended.ui)
            pauses.ui.push_back(m.paused);
        pauses.end = ended.paused;
        make_stable(&r, pauses);
    }
    // Through a temporary file: a report.json is whole or not there.
    const std::string report_path = keep + "/report.json";
    const std::string tmp = report_path + ".tmp";
    if (!write_kept_file(tmp, report_json(r), &error) || rename(tmp.c_str(), report_path.c_str()) != 0) {
        if (error.empty())
            error = report_path + ": " + strerror(errno);
        (void)unlink(tmp.c_str());
        (void)unlink(report_path.c_str());
        r["kept"].erase(r["kept"].size() - 1);
        r["error"] = write_error->empty() ? "the report could not be kept: " + error
                                          : r["error"].get<std::string>() + " (and the report neither)";
        r["exit_code"] = EXIT_SIM_ERROR;
    }
}

}  // namespace

json plan(const Options &o)
{
    Mapped image;
    if (!image.open(o.package))
        return error_report("plan", o, "cannot read the package " + o.package);
    const PackageInfo info = inspect_package(image.data(), image.size(), &rom_built_in_keys());
    json r = base_report("plan", o, info);
    sim::Device dev(o.device, {}, false);  // the verification never reaches the flash
    std::string error;
    PlanRecord rec{};
    if (!dev.ok() || !run_plan(dev, image, &rec, &error)) {
        r["error"] = dev.ok() ? error : dev.error();
        return r;
    }
    apply_signature(o, image, info, &rec, &r);
    r["verification"] = verification_json(rec, info.header, o.device);
    r["plan"] = plan_json(rec, info, o.device);
    r["log"] = log_json(dev.sandbox().syslog());
    r["exit_code"] = r["verification"]["accepted"].get<bool>() ? EXIT_UPGRADED : EXIT_FAILED;
    return r;
}

json run(const Options &o)
{
    Mapped image;
    if (!image.open(o.package))
        return error_report(o.command, o, "cannot read the package " + o.package);
    const PackageInfo info = inspect_package(image.data(), image.size(), &rom_built_in_keys());
    // The folder first: one that cannot be used is said before the run.
    std::string error;
    const std::string keep = prepare_keep_dir(o.keep_dir, "devsim", o.force, &error);
    if (keep.empty())
        return error_report(o.command, o, error);
    json r = base_report(o.command, o, info);
    r["mode"] = o.buffer ? "buffer" : "file";
    // A run that could not be done leaves no new folder behind.
    auto not_done = [&]() {
        std::error_code ec;
        if (o.keep_dir.empty())
            std::filesystem::remove_all(keep, ec);
        return r;
    };

    // The plan comes from a twin of the device, so the run itself is untouched.
    PlanRecord rec{};
    std::optional<PlanRecord> tool_rec;
    if (!plan_on_twin(o, image, info, &rec, &tool_rec, &r))
        return not_done();
    // A kept device's flash is where the new device's flash starts from.
    sim::SandboxOptions options = sandbox_options(o);
    const std::string kept_dir = o.kept_device + "/" + KEPT_DEVICE;
    if (!o.kept_device.empty())
        options.nand_kept = kept_dir + "/flash";
    sim::Device dev(o.device, options);
    if (!dev.ok()) {
        r["error"] = o.kept_device.empty() ? dev.error() : kept_device_error(o, dev.error());
        return not_done();
    }
    RunEnd ended;
    struct stat copy_before {
    };
    if (!o.package_copy.empty() && stat(o.package_copy.c_str(), &copy_before) != 0) {
        r["error"] = "cannot read the package copy " + o.package_copy;
        return not_done();
    }
    if (!prepare_device(o, dev, &r) || !run_upgrader(o, dev, &ended, &r))
        return not_done();
    RunFacts facts;
    report_outcome(o, rec, dev, ended, &facts, &r);
    if (!o.package_copy.empty() && changed_since(o.package_copy, copy_before)) {
        r["error"] = "the device program changed its package file (" + o.package_copy + ")";
        facts.code = EXIT_SIM_ERROR;
    }
    json kept = json::array();
    std::string write_error;
    report_partitions(o, info, image, rec, tool_rec, dev, facts, keep, &kept, &r);
    r["ui"] = ui_json(ended.ui);
    r["foreign_ui"] = foreign_ui_json(ended.foreign);
    r["log"] = facts.log;
    report_operations(o, facts, keep, &write_error, &r);
    keep_records(o, dev, ended, facts, keep, &write_error, &kept, &r);
    return r;
}

}  // namespace devsim
