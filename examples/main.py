"""The main job: import zandrel and report what it is running with."""
import zandrel

print(f"zandrel {zandrel.__version__}")
zandrel.set_num_threads(0)
print("worker pool reset to the hardware thread count")
