// Quenda: removes background noise from the microphone in real time.
#include "main/startup.hpp"

int main(int argc, char** argv) { quenda::shell::run_app(argc, argv); }
