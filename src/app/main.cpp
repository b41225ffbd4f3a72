#include "app/TorvaneApp.h"

int main() {
    theApp.InitInstance();
    return theApp.ExitCode();
}
