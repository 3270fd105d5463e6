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


RTP_VIDEO_PORT = 5000
RTP_AUDIO_PORT = 5002


def rtp_groups(n):
    """Video group, its port, audio group, its port of the nth receiver: each
    receiver in a benchmark run has groups of its own."""
    return ["239.255.%d.1" % (n + 1), str(RTP_VIDEO_PORT), "239.255.%d.2" % (n + 1), str(RTP_AUDIO_PORT)]


def write_sdp(path, video, video_port, audio, audio_port):
    """An SDP file for ffmpeg: MPEG video (payload 32) and MPEG audio (14)
    from the two groups."""
    with open(path, "w") as f:
        f.write(f"v=0\no=- 0 0 IN IP4 127.0.0.1\ns=zendro\nt=0 0\n"
                f"m=video {video_port} RTP/AVP 32\nc=IN IP4 {video}/0\n"
                f"m=audio {audio_port} RTP/AVP 14\nc=IN IP4 {audio}/0\n")
    return path
