/*
 * Passes the command line to runApplication and exits with its result.
 */
#include "app/startup.h"

int main(int argc, char *argv[])
{
    return tessaway::runApplication(argc, argv);
}
