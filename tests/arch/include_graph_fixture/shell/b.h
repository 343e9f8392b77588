#pragma once
#include "shell/a.h"
