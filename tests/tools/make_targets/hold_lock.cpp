// Holds a write lock on a file the way apt takes its own (fcntl, a lock of
// the whole file) until it is killed; says "held" once it holds it.
//   hold_lock <file>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: hold_lock <file>\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &whole) != 0) {
        perror(argv[1]);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    for (;;) pause();
}
