#include "udc_fixture.h"
