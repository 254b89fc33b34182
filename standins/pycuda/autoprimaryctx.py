"""Makes the primary context of device 0 current for the rest of the process."""
import atexit

import pycuda.driver as cuda

cuda.init()
device = cuda.Device(0)
context = device.retain_primary_context()
context.push()
atexit.register(context.detach)
