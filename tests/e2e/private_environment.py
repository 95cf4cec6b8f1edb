"""A private XDG folder pair for one end-to-end run of the real orvo-plen."""
import os
import tempfile


def private_environment(prefix):
    """Makes a temporary root with a private XDG_CONFIG_HOME and
    XDG_RUNTIME_DIR; answers (root, config_home, runtime, data_dir, env),
    env being this process's environment pointed at them."""
    root = tempfile.mkdtemp(prefix=prefix)
    config_home = os.path.join(root, "config")
    runtime = os.path.join(root, "runtime")
    os.mkdir(config_home)
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, XDG_CONFIG_HOME=config_home, XDG_RUNTIME_DIR=runtime,
               WEBKIT_DISABLE_COMPOSITING_MODE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1")
    return root, config_home, runtime, os.path.join(config_home, "com.orvo.plen"), env
