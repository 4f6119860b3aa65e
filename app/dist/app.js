// Stand-in page until the real one lands: asks the back end for the identity status on load.
(async () => {
  const out = document.getElementById("status");
  try {
    const status = await window.__QUORVEL__.core.invoke("identity_status", {});
    out.textContent = "identity_status: " + JSON.stringify(status);
    out.dataset.state = "ok";
  } catch (e) {
    out.textContent = "identity_status failed: " + String(e);
    out.dataset.state = "error";
  }
})();
