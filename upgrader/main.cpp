#include "upgrader/command_line.h"
#include "upgrader/startup.h"

int main(int argc, char **argv)
{
    // Answered before anything touches the device.
    const int info = upgrader_info_request(argc, argv);
    if (info >= 0)
        return info;
    return upgrader_main(argc, argv);
}
