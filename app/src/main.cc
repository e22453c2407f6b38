#include "app.h"

int main(int argc, char** argv) { norva::app::run_app(argc, argv); }
