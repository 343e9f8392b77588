// Two units that include each other.
#pragma once
#include "shell/b.h"
