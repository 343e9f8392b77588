/*
 * Turns upgrade events into messages for the on-screen UI process. The sending operations funnel
 * through SendUiMessage, which goes through KillAppsOnce before handing the message to ipc_send.
 * The object's state is plain ints, of which apps_killed and kill_mode steer that first-send step.
 * A kill mode therefore has to be set before the first sending call; the log-only operations leave
 * that step pending.
 */
#include "basicui/basic_ui.h"

#include <cstdlib>
#include <unistd.h>

#include "ipc/ipc.h"
#include "log/log.h"

namespace
{

constexpr char BASICUI_NAME[] = "basicUI";
constexpr char BASICUI_VERSION[] = "1.0.0.12";
// Time given to the stopped applications to let go of the screen.
constexpr unsigned KILL_SETTLE_SECONDS = 1;

// Returns a pointer to a constant string, or null for an unlisted mode, which the caller must
// check before passing it to system.
const char *kill_script(int mode)
{
    switch (mode) {
    case BASICUI_KILL_MODE_NOFCGI:
        return BASICUI_SCRIPT_NOFCGI;
    case BASICUI_KILL_MODE_NOVORN:
        return BASICUI_SCRIPT_NOVORN;
    case BASICUI_KILL_MODE_NOTESK:
        return BASICUI_SCRIPT_NOTESK;
    default:
        return nullptr;
    }
}

}  // namespace

CBasicUI::CBasicUI()
{
    log_debug("CBasicUI::CBasicUI()");
    handle = 0;
    apps_killed = 0;
    kill_mode = BASICUI_KILL_MODE_NOFCGI;
}

CBasicUI::~CBasicUI()
{
    handle = 0;
}

int CBasicUI::Init()
{
    return 0;
}

void CBasicUI::PrintVersion()
{
    log_info("\n\nInit %s, Version %s, Build at %s %s\n", BASICUI_NAME, BASICUI_VERSION, __DATE__,
             __TIME__);
}

// Accepts any value unchecked: an unlisted mode such as 7 is how a caller gets no script at all.
// Once apps_killed is set, a new mode has no effect.
int CBasicUI::SetKillMode(int mode)
{
    kill_mode = mode;
    return 0;
}

int CBasicUI::GetHandle() const
{
    return handle;
}

int CBasicUI::KillAppsOnce()
{
    if (apps_killed != 0)
        return 0;
    const char *script = kill_script(kill_mode);
    if (script != nullptr) {
        int status = system(script);
        (void)status;  // the applications are taken as stopped whatever the script says
    }
    // Runs even when no script was chosen, so the first send blocks for about a second in every
    // mode.
    sleep(KILL_SETTLE_SECONDS);
    apps_killed = 1;
    return 0;
}

// The stop step comes first so that the applications have had their time to release the screen
// before the UI process is told to show anything.
void CBasicUI::SendUiMessage(int msg_id, int param1, int param2)
{
    (void)KillAppsOnce();
    (void)ipc_send(IPC_ID_UI, msg_id, param1, param2, nullptr, 0);  // no UI process is no error
}

void CBasicUI::ShowInfo(int, int)
{
    log_debug("ShowInfo");
}

void CBasicUI::ShowUpgradingFailedInfo(int)
{
    log_debug("ShowUpgradingFailedInfo");
    SendUiMessage(UI_MSG_FAILED, 0, 0);
}

void CBasicUI::ShowUpgradingExtInfo(int)
{
    log_debug("ShowUpgradingExtInfo count");
    SendUiMessage(UI_MSG_FAILED, 0, 0);
}

void CBasicUI::ShowUpgradingExtInfo()
{
    log_debug("ShowUpgradingExtInfo");
    SendUiMessage(UI_MSG_FAILED, 0, 0);
}

void CBasicUI::ShowUpgradingFailedInfoWithID(int, int id)
{
    log_debug("ShowUpgradingFailedInfoWithID");
    SendUiMessage(UI_MSG_FAILED, id, 0);
}

void CBasicUI::ShowUpgradingFailedInfoWithID(int, int id, int extra)
{
    log_debug("ShowUpgradingFailedInfoWithID");
    SendUiMessage(UI_MSG_FAILED, id, extra);
}

void CBasicUI::ShowUpgradingTeskFailedInfoWithID(int id)
{
    log_debug("ShowUpgradingTeskFailedInfoWithID");
    SendUiMessage(UI_MSG_FAILED, id, 0);
}

void CBasicUI::ShowUpgradingTesk2FailedInfoWithID(int, int)
{
    log_debug("ShowUpgradingTesk2FailedInfoWithID");
    SendUiMessage(UI_MSG_FAILED, 0, 0);
}

// The percentage is passed on without clamping: 30 goes out as param1 = 30. On a fresh object this
// call also bears the one-second pause.
int CBasicUI::SetUpgradingProgressBar(int percent)
{
    log_debug("SetUpgradingProgressBar");
    SendUiMessage(UI_MSG_PROGRESS, percent, 0);
    return 0;
}

int CBasicUI::SetDownloadInfo()
{
    log_debug("SetDownloadInfo");
    SendUiMessage(UI_MSG_DOWNLOAD_INFO, 0, 0);
    return 0;
}

int CBasicUI::ShowDownLoadFailed()
{
    log_debug("ShowDownLoadFailed");
    SendUiMessage(UI_MSG_DOWNLOAD_FAILED, 0, 0);
    return 0;
}

int CBasicUI::ShowDownLoadSuccessful()
{
    log_debug("ShowDownLoadSuccessful");
    SendUiMessage(UI_MSG_DOWNLOAD_OK, 0, 0);
    return 0;
}

int CBasicUI::SecrityIdle(int)
{
    log_debug("secrity idle");
    return 0;
}

void CBasicUI::EditIPDisplay(int)
{
    log_debug("EditIPDisplay");
}

int CBasicUI::OpenUserSetting(int, int, int)
{
    log_debug("OpenUserSetting");
    return 0;
}
