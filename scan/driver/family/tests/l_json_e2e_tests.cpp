#include "l_e2e_fixture.h"
