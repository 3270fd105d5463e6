"""What the benchmark scripts do with the programs they start."""
import signal
import subprocess


def stop(process):
    """SIGINT (the player's own way to stop), then SIGKILL after 20 s."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
