// Stand-in for the appliance's "/sbin/rmmod": records its arguments in
// /run/standin/rmmod.args and exits with the status chosen in
// /run/standin/rmmod.status (0 when there is none). It unloads nothing.
#include "standin_record.h"

int main(int argc, char **argv) {
  standin::RecordArgs("rmmod", argc, argv);
  return standin::ChosenStatus("rmmod");
}
