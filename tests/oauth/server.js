// A real OAuth 2.0 authorization server for the sign-in tests: oidc-provider, configured the way
// the hosted service's authentication server is reached by quillfen (device authorization and
// token endpoints under /oauth2/v1/, one opaque scope string).
//
// Listens on a free loopback port and prints "listening on http://127.0.0.1:<port>" as its first
// line. Stops when its standard input closes, so a test that dies takes the server with it.
//
// Clients (all device-flow ones are public; `quillfen-ci` is confidential):
//   quillfen-cli          JWT access tokens, refresh tokens rotated
//   quillfen-cli-opaque   opaque access tokens
//   quillfen-cli-fixed    refresh tokens not rotated; the answer repeats the one in use
//   quillfen-cli-sparse   refresh tokens not rotated; the answer leaves it out (RFC 6749 §6 lets
//                         a server do that, and many do)
//   quillfen-cli-short    access tokens live 300 s, a common server default
//   quillfen-cli-brief    device codes live 2 s
//   quillfen-ci           client credentials, secret sent in the form (client_secret_post)
// Any login name signs in on the provider's own login page; "ada" has a name and an email.
import * as crypto from 'node:crypto';
import * as http from 'node:http';

import Provider from 'oidc-provider';

// What the service asks for, verbatim: one scope token that happens to contain "=" and "+".
const SCOPE = 'ukitg=grsmfp+disrcxp+xjfbu';
const API = 'urn:quillfen:api';
const CI_SECRET = 'ci-secret-5f7c2e91d04b';

const deviceClients = {
  'quillfen-cli': {},
  'quillfen-cli-opaque': { format: 'opaque' },
  'quillfen-cli-fixed': { rotate: false },
  'quillfen-cli-sparse': { rotate: false, omitUnchangedRefreshToken: true },
  'quillfen-cli-short': { accessTokenTTL: 300 },
  'quillfen-cli-brief': { deviceCodeTTL: 2 },
};
const settingsOf = (clientId) => ({
  format: 'jwt', rotate: true, accessTokenTTL: 3600, deviceCodeTTL: 600,
  // The CI client's tokens are opaque, so the tests can ask the server whether one is live
  // (oidc-provider does not introspect its JWT access tokens).
  ...(clientId === 'quillfen-ci' ? { format: 'opaque', accessTokenTTL: 600 } : {}),
  ...deviceClients[clientId],
});

const accounts = {
  ada: { email: 'ada@example.test', name: 'Ada Lovelace' },
};

const clients = [
  ...Object.keys(deviceClients).map((clientId) => ({
    client_id: clientId,
    token_endpoint_auth_method: 'none',
    grant_types: ['urn:ietf:params:oauth:grant-type:device_code', 'refresh_token'],
    response_types: [],
    redirect_uris: [],
    scope: SCOPE,
  })),
  {
    client_id: 'quillfen-ci',
    client_secret: CI_SECRET,
    token_endpoint_auth_method: 'client_secret_post',
    grant_types: ['client_credentials'],
    response_types: [],
    redirect_uris: [],
    scope: SCOPE,
  },
];

const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });

const server = http.createServer();
await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  clients,
  jwks: { keys: [{ ...privateKey.export({ format: 'jwk' }), use: 'sig', alg: 'RS256' }] },
  cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
  scopes: ['openid', 'offline_access', SCOPE],
  routes: {
    device_authorization: '/oauth2/v1/device',
    token: '/oauth2/v1/token',
    // The page a person opens; quillfen shows its address with the code filled in.
    code_verification: '/activate',
    introspection: '/oauth2/v1/introspect',
  },
  features: {
    clientCredentials: { enabled: true },
    devInteractions: { enabled: true },
    deviceFlow: { enabled: true },
    introspection: { enabled: true },
    resourceIndicators: {
      enabled: true,
      // quillfen names no resource: every token is for the service's API.
      defaultResource: async () => API,
      useGrantedResource: async () => true,
      getResourceServerInfo: async (ctx, resource, client) => {
        const s = settingsOf(client.clientId);
        return {
          scope: SCOPE,
          audience: API,
          accessTokenFormat: s.format,
          accessTokenTTL: s.accessTokenTTL,
        };
      },
    },
  },
  findAccount: async (ctx, sub) => ({
    accountId: sub,
    claims: async () => ({ sub, ...accounts[sub] }),
  }),
  extraTokenClaims: async (ctx, token) => (token.accountId ? accounts[token.accountId] : undefined),
  // The device clients get refresh tokens without having to ask for offline_access.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  rotateRefreshToken: (ctx) => settingsOf(ctx.oidc.entities.Client.clientId).rotate,
  ttl: {
    AccessToken: (ctx, token, client) => settingsOf(client.clientId).accessTokenTTL,
    ClientCredentials: (ctx, token, client) => settingsOf(client.clientId).accessTokenTTL,
    DeviceCode: (ctx, code, client) => settingsOf(client.clientId).deviceCodeTTL,
    Grant: 3600,
    IdToken: 3600,
    Interaction: 600,
    RefreshToken: 24 * 3600,
    Session: 3600,
  },
});

provider.use(async (ctx, next) => {
  await next();
  if (ctx.status !== 200 || typeof ctx.body !== 'object' || ctx.body === null) return;
  const route = ctx.oidc?.route;
  if (route === 'device_authorization') {
    // oidc-provider names no polling interval, so clients fall back to RFC 8628's 5 seconds;
    // one second keeps the sign-in tests quick.
    ctx.body.interval = 1;
  } else if (route === 'token' && ctx.oidc.params?.grant_type === 'refresh_token'
             && settingsOf(ctx.oidc.client?.clientId).omitUnchangedRefreshToken
             && ctx.body.refresh_token === ctx.oidc.params.refresh_token) {
    delete ctx.body.refresh_token;
  }
});

server.on('request', provider.callback());
process.stdout.write(`listening on ${issuer}\n`);
// The launcher reads only that line: whatever the provider says later goes to the log.
console.log = console.info = console.error;
process.stdout.on('error', () => {});

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
