/* A stand-in someone left in a folder the application is started from: its constructor runs
 * the moment any process loads it, and leaves a file in that process's current directory. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void plantedLibraryLoaded(void)
{
    int fd = open("planted-library-was-loaded", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0)
        close(fd);
    static const char text[] = "planted libcorlith.so loaded\n";
    (void)!write(2, text, sizeof text - 1);
}
