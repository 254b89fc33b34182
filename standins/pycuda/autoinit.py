"""Makes a new context on device 0 current for the rest of the process."""
import atexit

import pycuda.driver as cuda

cuda.init()
device = cuda.Device(0)
context = device.make_context()
atexit.register(context.detach)
