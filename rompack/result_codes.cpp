#include "rompack/result_codes.h"

#include "log/log.h"

// Both switches list every value of the table and have no default, so a
// value added to the table without a case fails to compile (-Wswitch).

const char *upd_msg_text(int code)
{
    switch (static_cast<UpdResult>(code)) {
#define UPD_RESULT_TEXT(name, value, message) \
    case name:                                \
        return message;
        UPD_RESULT_TABLE(UPD_RESULT_TEXT)
#undef UPD_RESULT_TEXT
    }
    return nullptr;
}

const char *upd_result_name(int code)
{
    switch (static_cast<UpdResult>(code)) {
#define UPD_RESULT_NAME(name, value, message) \
    case name:                                \
        return #name;
        UPD_RESULT_TABLE(UPD_RESULT_NAME)
#undef UPD_RESULT_NAME
    }
    return nullptr;
}

void print_upd_msg(int code)
{
    const char *text = upd_msg_text(code);
    if (text != nullptr)
        log_error("%s", text);
}
