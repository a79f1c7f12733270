"""The embedder's Hub client and model resolution against a fake Hub: a
loopback HTTP server started by each test that serves `resolve` URLs with
commit and ETag headers, redirects and error statuses, and records every
request. Driven through `embed_tool locate` / `hub-get` in child processes,
so each run reads its own environment as a construction would."""

import hashlib
import http.server
import json
import os
import pathlib
import threading
import urllib.parse

import pytest

import embed_tool

COMMIT = "0123456789abcdef0123456789abcdef01234567"
DEFAULT_MODEL = "BAAI/bge-small-en-v1.5"
DEFAULT_REVISION = "5c38ec7c405ec4b44b94cc5a9bb96e735b38267a"

CONFIG = json.dumps({
    "model_type": "bert", "vocab_size": 30522, "hidden_size": 384, "num_hidden_layers": 12,
    "num_attention_heads": 12, "intermediate_size": 1536, "max_position_embeddings": 512,
    "type_vocab_size": 2, "layer_norm_eps": 1e-12}).encode()
FILES = {
    "config.json": CONFIG,
    "tokenizer.json": b'{"model": {"type": "WordPiece", "vocab": {}}}',
    "model.safetensors": os.urandom(300_000),
}


class FakeHub:
    """One loopback server. `files` maps a file name to its bytes; `behaviour`
    maps a file name to a special answer ("redirect", "truncate", a status
    code, or a dict of header overrides)."""

    def __init__(self, files=None, commit=COMMIT):
        self.files = dict(FILES if files is None else files)
        self.commit = commit
        self.behaviour = {}
        self.requests = []
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                hub.handle(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def paths(self):
        return [path for path, _ in self.requests]

    def handle(self, request):
        # Requests through a proxy carry the absolute URL.
        path = urllib.parse.urlsplit(request.path).path
        self.requests.append((request.path, dict(request.headers)))
        if path.startswith("/cdn/"):
            name = path[len("/cdn/"):]
            self.reply(request, 200, self.files[name], {"ETag": '"cdn-etag"'})
            return
        parts = path.lstrip("/").split("/")
        # /<owner>/<name>/resolve/<revision>/<file>
        if len(parts) < 5 or parts[2] != "resolve":
            self.reply(request, 404, b"no route", {"X-Error-Message": "no route"})
            return
        name = "/".join(parts[4:])
        behaviour = self.behaviour.get(name)
        if name not in self.files:
            self.reply(request, 404, b"Entry not found",
                       {"X-Error-Code": "EntryNotFound", "X-Error-Message": "Entry not found"})
            return
        body = self.files[name]
        etag = hashlib.sha256(body).hexdigest()
        headers = {"X-Repo-Commit": self.commit, "ETag": f'"{etag}"'}
        if isinstance(behaviour, int):
            self.reply(request, behaviour, b"failure", {"X-Error-Message": "server says no"})
        elif behaviour == "redirect":
            # Large files: the Hub answers 302 to a CDN, naming the blob in
            # X-Linked-Etag; the CDN's own ETag is something else.
            headers = {"X-Repo-Commit": self.commit, "X-Linked-Etag": f'"{etag}"',
                       "ETag": '"pointer-etag"', "Location": f"{self.cdn_url}/cdn/{name}"}
            self.reply(request, 302, b"", headers)
        elif behaviour == "loop":
            self.reply(request, 302, b"", {"Location": request.path})
        elif behaviour == "relative-redirect":
            headers = {"Location": f"/moved/{parts[1]}/resolve/{parts[3]}/{name}"}
            self.behaviour[name] = None
            self.reply(request, 307, b"", headers)
        elif behaviour == "truncate":
            request.send_response(200)
            for key, value in headers.items():
                request.send_header(key, value)
            request.send_header("Content-Length", str(len(body)))
            request.end_headers()
            request.wfile.write(body[: len(body) // 3])
            request.wfile.flush()
            request.close_connection = True
            request.connection.shutdown(2)
        elif isinstance(behaviour, dict):
            headers.update(behaviour)
            self.reply(request, 200, body, {k: v for k, v in headers.items() if v is not None})
        else:
            self.reply(request, 200, body, headers)

    @staticmethod
    def reply(request, status, body, headers):
        request.send_response(status)
        for key, value in headers.items():
            request.send_header(key, value)
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        request.wfile.write(body)


@pytest.fixture
def hub():
    server = FakeHub()
    cdn = FakeHub(files=server.files)
    server.cdn_url = cdn.url
    server.cdn = cdn
    yield server
    server.close()
    cdn.close()


@pytest.fixture
def env(tmp_path, hub):
    """A clean environment: cache under tmp_path, endpoint the fake Hub."""
    child = {key: value for key, value in os.environ.items()
             if not key.startswith(("HF_", "QEL_MCP_EMBED_"))
             and key.lower() not in ("all_proxy", "https_proxy", "http_proxy", "no_proxy")}
    child["HOME"] = str(tmp_path / "home")
    child["HF_HUB_CACHE"] = str(tmp_path / "cache")
    child["HF_ENDPOINT"] = hub.url
    return child


def locate(env, *args):
    return embed_tool.run(["locate", *args], env=env)


def repo_dir(env, model_id):
    return pathlib.Path(env["HF_HUB_CACHE"]) / ("models--" + model_id.replace("/", "--"))


def cache_files(env):
    root = pathlib.Path(env["HF_HUB_CACHE"])
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink())


def test_download_fills_the_cache_and_a_second_run_makes_no_request(hub, env):
    hub.behaviour["model.safetensors"] = "redirect"
    found = locate(env, "org/model")
    assert "error" not in found, found
    repo = repo_dir(env, "org/model")
    for name, key in [("model.safetensors", "weights"), ("tokenizer.json", "tokenizer"),
                      ("config.json", "config")]:
        path = pathlib.Path(found[key])
        assert path == repo / "snapshots" / COMMIT / name
        assert path.is_symlink() and not os.path.isabs(os.readlink(path))
        etag = hashlib.sha256(FILES[name]).hexdigest()
        assert path.resolve() == (repo / "blobs" / etag).resolve()
        assert path.read_bytes() == FILES[name]
    assert (repo / "refs" / "main").read_text() == COMMIT
    assert not [p for p in (repo / "blobs").iterdir() if p.name.startswith(".")]
    assert hub.paths() == [f"/org/model/resolve/main/{n}"
                           for n in ("model.safetensors", "tokenizer.json", "config.json")]
    assert hub.cdn.paths() == ["/cdn/model.safetensors"]

    before = len(hub.requests)
    again = locate(env, "org/model")
    assert again == found
    assert len(hub.requests) == before


def test_default_model_downloads_under_its_pinned_commit_then_is_found_directly(hub, env):
    hub.commit = DEFAULT_REVISION
    found = locate(env)
    assert "error" not in found, found
    assert found["model_id"] == DEFAULT_MODEL and found["revision"] == DEFAULT_REVISION
    assert hub.paths()[0] == f"/{DEFAULT_MODEL}/resolve/{DEFAULT_REVISION}/model.safetensors"
    assert not (repo_dir(env, DEFAULT_MODEL) / "refs").exists()
    # Now all three files sit under snapshots/<pinned>/: no network, and the
    # offline variable is not even read (an endpoint that cannot answer).
    count = len(hub.requests)
    env["HF_ENDPOINT"] = "http://127.0.0.1:9"
    assert locate(env) == found
    assert len(hub.requests) == count


def test_offline_mode_makes_no_request_and_names_the_missing_file(hub, env):
    env["QEL_MCP_EMBED_OFFLINE"] = "1"
    assert locate(env, "org/model") == {
        "error": "hf-hub error: model.safetensors not in HF cache (offline mode)"}
    del env["QEL_MCP_EMBED_OFFLINE"]
    assert "error" not in locate(env, "org/model")
    # Remove one file's link: offline, exactly that file is named.
    (repo_dir(env, "org/model") / "snapshots" / COMMIT / "tokenizer.json").unlink()
    count = len(hub.requests)
    for value in ("1", " 0", "no", "off", "00"):
        env["QEL_MCP_EMBED_OFFLINE"] = value
        assert locate(env, "org/model") == {
            "error": "hf-hub error: tokenizer.json not in HF cache (offline mode)"}, value
    assert len(hub.requests) == count
    # "false" in any case and "0" leave offline mode off: the file is fetched.
    env["QEL_MCP_EMBED_OFFLINE"] = "FaLsE"
    assert "error" not in locate(env, "org/model")
    assert hub.paths()[-1] == "/org/model/resolve/main/tokenizer.json"


@pytest.mark.parametrize("behaviour,expected", [
    (404, "status code 404 (server says no)"),
    (500, "status code 500 (server says no)"),
    ("truncate", "request error: "),
    ({"X-Repo-Commit": None}, "no X-Repo-Commit header"),
    ({"X-Repo-Commit": "../../../../escape"}, "unusable commit id"),
    ({"ETag": '"a/b"'}, "unusable ETag"),
    ({"ETag": None}, "no ETag header"),
    ("loop", "more than 10 redirects"),
])
def test_failed_download_leaves_no_file_under_a_final_name(behaviour, expected, hub, env,
                                                           tmp_path):
    hub.behaviour["config.json"] = behaviour
    found = locate(env, "org/model")
    assert found.get("error", "").startswith("hf-hub error: "), found
    assert expected in found["error"]
    if "X-Repo-Commit" not in str(behaviour) and "ETag" not in str(behaviour):
        assert "config.json" in found["error"]
    repo = repo_dir(env, "org/model")
    names = cache_files(env)
    assert not any(n.endswith("config.json") for n in names), names
    assert not any(".incomplete" in n or "/.tmp-" in n for n in names), names
    config_blob = hashlib.sha256(CONFIG).hexdigest()
    assert not (repo / "blobs" / config_blob).exists()
    # Nothing escaped the cache folder.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache"]


def test_concurrent_downloads_of_one_model_agree(hub, env):
    import concurrent.futures

    hub.behaviour["model.safetensors"] = "redirect"
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = list(pool.map(lambda _: locate(env, "org/model"), range(6)))
    assert all("error" not in r for r in results), results
    assert all(r == results[0] for r in results)
    repo = repo_dir(env, "org/model")
    for name in FILES:
        assert (repo / "snapshots" / COMMIT / name).read_bytes() == FILES[name]
    leftovers = [p.name for p in repo.rglob(".tmp-*")]
    assert leftovers == []


def test_missing_file_and_unknown_repo_are_reported(hub, env):
    del hub.files["tokenizer.json"]
    found = locate(env, "org/model")
    assert found["error"].startswith("hf-hub error: request error: ")
    assert "/org/model/resolve/main/tokenizer.json: status code 404 (Entry not found)" in found["error"]


def test_token_goes_to_the_hub_but_never_to_the_cdn(hub, env, tmp_path):
    hub.behaviour["model.safetensors"] = "redirect"
    env["HF_TOKEN"] = "hf_secret_from_env"
    assert "error" not in locate(env, "org/model")
    for _, headers in hub.requests:
        assert headers.get("Authorization") == "Bearer hf_secret_from_env"
    for _, headers in hub.cdn.requests:
        assert "Authorization" not in headers

    # Without HF_TOKEN the token file of HF_HOME is used (trimmed).
    del env["HF_TOKEN"]
    home = tmp_path / "hfhome"
    home.mkdir()
    (home / "token").write_text("hf_from_file\n")
    env["HF_HOME"] = str(home)
    hub.requests.clear()
    assert "error" not in locate(env, "org/other")
    assert {h.get("Authorization") for _, h in hub.requests} == {"Bearer hf_from_file"}

    (home / "token").unlink()
    hub.requests.clear()
    assert "error" not in locate(env, "org/third")
    assert all("Authorization" not in h for _, h in hub.requests)


def test_relative_redirects_are_followed_with_the_token(hub, env):
    hub.behaviour["config.json"] = "relative-redirect"
    env["HF_TOKEN"] = "tok"
    found = locate(env, "org/model")
    assert "error" not in found, found
    assert "/moved/model/resolve/main/config.json" in hub.paths()
    assert all(h.get("Authorization") == "Bearer tok" for _, h in hub.requests)


def test_revisions_are_encoded_in_urls_and_unsafe_ones_never_reach_a_path(hub, env):
    found = locate(env, "org/model", "refs/pr/1")
    assert "error" not in found, found
    assert hub.paths()[0] == "/org/model/resolve/refs%2Fpr%2F1/model.safetensors"
    assert (repo_dir(env, "org/model") / "refs" / "refs" / "pr" / "1").read_text() == COMMIT
    # Offline, the nested ref still resolves through the cache.
    env["QEL_MCP_EMBED_OFFLINE"] = "1"
    assert locate(env, "org/model", "refs/pr/1") == found
    del env["QEL_MCP_EMBED_OFFLINE"]

    count = len(hub.requests)
    for revision in ("../../x", "/abs", "a/../b", "a\\b", ""):
        result = locate(env, "org/model", revision)
        assert "invalid revision" in result["error"], (revision, result)
    assert len(hub.requests) == count


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"])
def test_proxy_variables_route_requests_through_the_proxy(variable, hub, env):
    # The fake Hub doubles as a forward proxy: it serves absolute-URL requests.
    env["HF_ENDPOINT"] = "http://hub.invalid"
    env[variable] = hub.url
    found = locate(env, "org/model")
    assert "error" not in found, found
    assert hub.paths()[0] == "http://hub.invalid/org/model/resolve/main/model.safetensors"

    env["NO_PROXY"] = "hub.invalid"
    result = locate(env, "org/fresh")
    assert "error" in result  # the endpoint itself does not exist


def test_no_cache_root_is_an_error_not_a_crash():
    if os.geteuid() != 0:
        pytest.skip("needs to run the tool as a user without a home folder")
    import shutil
    import subprocess
    import tempfile

    # A user id without a password entry, no HOME and no HF_* variables: no
    # cache folder can be named at all. The tool is copied to a folder that
    # user may enter (the build tree may sit under a private home).
    folder = tempfile.mkdtemp(prefix="qel-embed-nohome-")
    try:
        os.chmod(folder, 0o755)
        tool = shutil.copy(embed_tool.tool_path(), folder)
        os.chmod(tool, 0o755)
        done = subprocess.run([tool, "locate", "org/model"], env={"PATH": "/usr/bin:/bin"},
                              capture_output=True, text=True, timeout=60, user=54321, cwd=folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["error"].startswith("hf-hub error: cannot determine the Hugging Face cache folder")
