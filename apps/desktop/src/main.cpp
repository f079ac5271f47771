// The process entry of the Orvanta application: everything it does is start-up's.
#include "startup.h"

int main() {
  return orvanta::desktop::startup::run_app();
}
