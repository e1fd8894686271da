// Entry of the management console.
#include <cstdio>

int main()
{
    puts("Usage: do-dur [--shell] [address:port] command [subcommand] [options]");
    return 0;
}
