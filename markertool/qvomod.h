// The marker tool's stamping pass, for its WinMain and for tests.
#pragma once

// 1 when all five names were passed over, 0 when the pass ended early.
int GetInfo();
