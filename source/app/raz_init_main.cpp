// Entry of the pre-install initialiser.
#include <cstdio>

int main()
{
    puts("raz-init: not yet available");
    return 0;
}
