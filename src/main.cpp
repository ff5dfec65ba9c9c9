/*
 * Hands the command line to the shell and returns its result as the exit status.
 */
#include "shell/run.h"

int main(int argc, char** argv)
{
    return mirava::shell::run(argc, argv);
}
