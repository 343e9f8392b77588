// CBasicUI: the upgrader's handle on the device's on-screen UI process.
//
// Each sending UI operation becomes one data-less, 20-byte IPC message to
// IPC_ID_UI (210). Before an object sends its first message it stops the
// device's applications once, with the kill script of its kill mode, and
// waits one second. The class reports no errors: a send that finds no UI
// process, and a failing kill script, are ignored.
#pragma once

// UI message ids (the msg_id of the messages sent to IPC_ID_UI).
constexpr int UI_MSG_FAILED = 0x360001;         // upgrade failed, or extended information
constexpr int UI_MSG_PROGRESS = 0x360002;       // param1 = percentage
constexpr int UI_MSG_DOWNLOAD_INFO = 0x360003;  // download information
constexpr int UI_MSG_DOWNLOAD_FAILED = 0x360004;
constexpr int UI_MSG_DOWNLOAD_OK = 0x360005;

// Kill modes and their scripts; any other mode runs no script.
constexpr int BASICUI_KILL_MODE_NOFCGI = 1;  // the default
constexpr int BASICUI_KILL_MODE_NOVORN = 2;
constexpr int BASICUI_KILL_MODE_NOTESK = 3;
constexpr char BASICUI_SCRIPT_NOFCGI[] = "/app/scripts/killapps_nofcgi.sh";
constexpr char BASICUI_SCRIPT_NOVORN[] = "/app/scripts/killapps_novorn.sh";
constexpr char BASICUI_SCRIPT_NOTESK[] = "/app/scripts/killapps_notesk.sh";

class CBasicUI
{
public:
    // Logs "CBasicUI::CBasicUI()" (debug); handle 0, apps not yet stopped,
    // kill mode 1.
    CBasicUI();
    // Sets handle to 0; sends nothing, runs nothing.
    ~CBasicUI();
    CBasicUI(const CBasicUI &) = delete;
    CBasicUI &operator=(const CBasicUI &) = delete;

    // Returns 0; does nothing else.
    [[nodiscard]] int Init();
    // Logs "\n\nInit basicUI, Version 1.0.0.12, Build at <date> <time>\n" (info).
    void PrintVersion();
    // Stores the kill mode used by the first sending operation. Returns 0.
    int SetKillMode(int mode);
    // Returns handle (always 0).
    [[nodiscard]] int GetHandle() const;
    // On the object's first call only: runs the kill mode's script through
    // the shell (its status ignored; no script for other modes), sleeps one
    // second and remembers that the applications are stopped. Returns 0.
    int KillAppsOnce();

    // Each operation logs its name at debug level. The sending ones then call
    // KillAppsOnce and send one message to IPC_ID_UI (msg_id, param1, param2
    // as noted); the others send nothing and run no script. Arguments not
    // named in a note are not used. Operations with a result return 0.
    void ShowInfo(int a, int b);                                   // log only
    void ShowUpgradingFailedInfo(int a);                           // UI_MSG_FAILED, 0, 0
    void ShowUpgradingExtInfo(int count);                          // UI_MSG_FAILED, 0, 0
    void ShowUpgradingExtInfo();                                   // UI_MSG_FAILED, 0, 0
    void ShowUpgradingFailedInfoWithID(int a, int id);             // UI_MSG_FAILED, id, 0
    void ShowUpgradingFailedInfoWithID(int a, int id, int extra);  // UI_MSG_FAILED, id, extra
    void ShowUpgradingTeskFailedInfoWithID(int id);                // UI_MSG_FAILED, id, 0
    void ShowUpgradingTesk2FailedInfoWithID(int a, int b);         // UI_MSG_FAILED, 0, 0
    int SetUpgradingProgressBar(int percent);                      // UI_MSG_PROGRESS, percent, 0
    int SetDownloadInfo();                                         // UI_MSG_DOWNLOAD_INFO, 0, 0
    int ShowDownLoadFailed();                                      // UI_MSG_DOWNLOAD_FAILED, 0, 0
    int ShowDownLoadSuccessful();                                  // UI_MSG_DOWNLOAD_OK, 0, 0
    int SecrityIdle(int a);                                        // log only ("secrity idle")
    void EditIPDisplay(int a);                                     // log only
    int OpenUserSetting(int a, int b, int c);                      // log only

private:
    void SendUiMessage(int msg_id, int param1, int param2);

    int handle;
    int apps_killed;
    int kill_mode;
};
