// The sandbox appliance (under construction).
