#include "lib/agent.hpp"

int main() { qmr::run(); }
