// The upgrader tool of the attack table's handover rows: a program (not a
// script, so that it starts under qemu-user too) that records the argument
// vector it was started with in /data/tool.ran, one per line, and ends.
#include <cstdio>

int main(int argc, char **argv)
{
    FILE *f = fopen("/data/tool.part", "w");
    if (f == nullptr)
        return 1;
    for (int i = 0; i < argc; ++i)
        (void)fprintf(f, "%s\n", argv[i]);
    if (fclose(f) != 0)
        return 1;
    return rename("/data/tool.part", "/data/tool.ran") == 0 ? 0 : 1;
}
