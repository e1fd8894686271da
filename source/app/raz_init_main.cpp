// Entry of the pre-install initialiser: prepares the installation tree,
// the default configuration files and the device identity. Arguments are
// ignored; every step keeps what already exists.
#include "dev_sys.h"
#include "zut_i18n.h"

#include <cstdio>

int main()
{
    // The comments of the files it writes follow the operator's language.
    zut_i18n_init();
    int rc = dev_sys_pre_install();
    fflush(stdout);
    return rc == 0 ? 0 : 255;
}
